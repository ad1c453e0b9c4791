#include "platform/kpxkit/SimControlClient.h"

#include "core/MessagePort.h"
#include "core/PortNames.h"
#include "protobuf/MessageBytes.h"

#include <climits>

namespace kpxsim {
namespace {

bool Send(const std::vector<uint8_t>& request, std::vector<uint8_t>* reply)
{
    if (request.size() > size_t(INT32_MAX))
        return false;
    MessagePort port;
    port.SetRemoteName(SimControlClient::PortName());
    std::optional<std::vector<uint8_t>> answer;
    if (!port.Send(request.data(), int32_t(request.size()), &answer) || !answer)
        return false;
    *reply = std::move(*answer);
    return true;
}

constexpr const char* kPortKind = "KpxSimControl";

} // namespace

std::string SimControlClient::PortName()
{
    return ::PortName(kPortKind);
}

bool SimControlClient::Request(const ControlRequest& request, ControlReply* reply)
{
    std::vector<uint8_t> bytes;
    return Send(SerializeMessage(request), &bytes) && ParseMessage(*reply, bytes);
}

bool SimControlClient::RequestText(const std::string& request, std::string* reply)
{
    std::vector<uint8_t> bytes;
    if (!Send({request.begin(), request.end()}, &bytes))
        return false;
    reply->assign(bytes.begin(), bytes.end());
    return true;
}

} // namespace kpxsim
