#include "platform/capturesim/SimCaptureClient.h"

#include "platform/PortTransport.h"
#include "protobuf/MessageBytes.h"

#include <optional>
#include <vector>

namespace capturesim {
namespace {

bool Exchange(const uint8_t* data, size_t length, std::vector<uint8_t>* reply)
{
    std::optional<std::vector<uint8_t>> answer;
    if (PortTransport::Request(SimCaptureClient::PortName(), 0, data, length, &answer) != PortStatus::Ok
        || !answer)
        return false;
    *reply = std::move(*answer);
    return true;
}

} // namespace

std::string SimCaptureClient::PortName()
{
    // The service's own port prefix, fixed at build time.
    return std::string(QVX_PORT_PREFIX) + ".Tavimo.CaptureSimControl";
}

bool SimCaptureClient::Request(const ControlRequest& request, ControlReply* reply)
{
    const std::vector<uint8_t> bytes = SerializeMessage(request);
    std::vector<uint8_t> answer;
    return Exchange(bytes.data(), bytes.size(), &answer) && ParseMessage(*reply, answer);
}

bool SimCaptureClient::RequestText(const std::string& request, std::string* reply)
{
    std::vector<uint8_t> answer;
    if (!Exchange(reinterpret_cast<const uint8_t*>(request.data()), request.size(), &answer))
        return false;
    reply->assign(answer.begin(), answer.end());
    return true;
}

} // namespace capturesim
