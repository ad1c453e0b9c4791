/*
 * Sends one request through the port transport and hands back its answer, either as serialized
 * protobuf or as the caller's raw text; both forms share one exchange and differ only in the
 * conversion around it.
 */
#include "platform/sim/SimControlSender.h"

#include "platform/PortTransport.h"

#include <optional>
#include <vector>

namespace sim {
namespace {

bool Exchange(const std::string& portName, const std::string& request, std::string* reply)
{
    std::optional<std::vector<uint8_t>> answer;
    // An Ok status without an answer still counts as failure, and `reply` is then left untouched.
    if (PortTransport::Request(
            portName, 0, reinterpret_cast<const uint8_t*>(request.data()), request.size(), &answer)
            != PortStatus::Ok
        || !answer)
        return false;
    reply->assign(answer->begin(), answer->end());
    return true;
}

} // namespace

bool SimControlSender::Request(
    const std::string& portName, const google::protobuf::Message& request, google::protobuf::Message* reply)
{
    std::string bytes, answer;
    return request.SerializeToString(&bytes) && Exchange(portName, bytes, &answer)
        && reply->ParseFromString(answer);
}

bool SimControlSender::RequestText(
    const std::string& portName, const std::string& request, std::string* reply)
{
    return Exchange(portName, request, reply);
}

} // namespace sim
