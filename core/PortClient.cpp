/*
 * Serializes a command, exchanges it for one reply over a message port and judges that reply. Both
 * send functions end in the same helper, which parses the bytes and tests the response code, so
 * false does not tell a failed transfer from a refusal by the peer.
 */
#include "core/PortClient.h"

#include "protobuf/MessageBytes.h"

#include <climits>

void SetRemotePortName(MessagePort* port, const std::string& name)
{
    if (port != nullptr)
        port->SetRemoteName(name);
}

namespace {

bool ParseReply(const std::optional<std::vector<uint8_t>>& reply, qvxapi::APIResponse* response)
{
    // Zero bytes can be a valid protobuf encoding with every field at its default, so an empty
    // reply fails before it is parsed.
    if (!reply || reply->empty() || !ParseMessage(*response, *reply))
        return false;
    return response->response_code() == qvxapi::APIResponse::SUCCESS;
}

} // namespace

bool SendAPICommand(MessagePort* port, const qvxapi::APICommand* command, qvxapi::APIResponse* response)
{
    if (port == nullptr || command == nullptr || response == nullptr)
        return false;
    std::vector<uint8_t> request = SerializeMessage(*command);
    // Send takes an int32 length, which the cast below could not hold.
    if (request.size() > size_t(INT32_MAX))
        return false;
    std::optional<std::vector<uint8_t>> reply;
    if (!port->Send(request.data(), int32_t(request.size()), &reply))
        return false;
    return ParseReply(reply, response);
}

bool SendAPICommandWithin(MessagePort* port, const qvxapi::APICommand* command, qvxapi::APIResponse* response,
    std::chrono::milliseconds limit)
{
    if (port == nullptr || command == nullptr || response == nullptr)
        return false;
    const std::vector<uint8_t> request = SerializeMessage(*command);
    std::optional<std::vector<uint8_t>> reply;
    if (port->SendWithin(request.data(), request.size(), &reply, limit) != PortStatus::Ok)
        return false;
    return ParseReply(reply, response);
}
