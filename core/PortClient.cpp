#include "core/PortClient.h"

#include "protobuf/MessageBytes.h"

#include <climits>

void SetRemotePortName(MessagePort* port, const std::string& name)
{
    if (port != nullptr)
        port->SetRemoteName(name);
}

bool SendAPICommand(MessagePort* port, const qvxapi::APICommand* command, qvxapi::APIResponse* response)
{
    if (port == nullptr || command == nullptr || response == nullptr)
        return false;
    std::vector<uint8_t> request = SerializeMessage(*command);
    if (request.size() > size_t(INT32_MAX))
        return false;
    std::optional<std::vector<uint8_t>> reply;
    if (!port->Send(request.data(), int32_t(request.size()), &reply) || !reply || reply->empty())
        return false;
    if (!ParseMessage(*response, *reply))
        return false;
    return response->response_code() == qvxapi::APIResponse::SUCCESS;
}
