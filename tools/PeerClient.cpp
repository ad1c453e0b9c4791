#include "tools/PeerClient.h"

#include "core/MessagePort.h"
#include "core/PortClient.h"

bool SendPeerCommand(
    const std::string& portName, const qvxapi::APICommand& command, qvxapi::APIResponse* response)
{
    MessagePort port;
    SetRemotePortName(&port, portName);
    return SendAPICommand(&port, &command, response);
}
