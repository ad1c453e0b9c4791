/*
 * Sends control requests to a running helper and parses what comes back. The calls share no state;
 * the text form only parses its input and goes on through Request.
 */
#include "tools/proxy-helper/ProxyHelperClient.h"

#include "core/PortNames.h"
#include "platform/PortTransport.h"
#include "protobuf/MessageBytes.h"

#include <google/protobuf/text_format.h>

namespace proxyhelper {

std::string ProxyHelperClient::PortName(int32_t proxyId)
{
    // The leading colons reach the global function, which this member's name would otherwise hide.
    return ::PortName("ProxyHelperControl", std::to_string(proxyId));
}

bool ProxyHelperClient::Request(int32_t proxyId, const ControlRequest& request, ControlReply* reply)
{
    const std::vector<uint8_t> bytes = SerializeMessage(request);
    std::optional<std::vector<uint8_t>> answer;
    // A delivered request without reply data also counts as a failure.
    if (PortTransport::Request(PortName(proxyId), 0, bytes.data(), bytes.size(), &answer) != PortStatus::Ok
        || !answer)
        return false;
    return ParseMessage(*reply, *answer);
}

bool ProxyHelperClient::RequestText(int32_t proxyId, const std::string& request, ControlReply* reply)
{
    ControlRequest parsed;
    // Text that does not parse stops here, and nothing is sent.
    return google::protobuf::TextFormat::ParseFromString(request, &parsed) && Request(proxyId, parsed, reply);
}

} // namespace proxyhelper
