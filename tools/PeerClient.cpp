/*
 * Sends each command through a MessagePort of its own and polls for a name to be served.
 * WaitUntilServed asks before it looks at the clock, so even a zero timeout succeeds for a name
 * already served.
 */
#include "tools/PeerClient.h"

#include "core/MessagePort.h"
#include "core/PortClient.h"
#include "platform/PortTransport.h"

#include <thread>

bool SendPeerCommand(
    const std::string& portName, const qvxapi::APICommand& command, qvxapi::APIResponse* response)
{
    MessagePort port;
    SetRemotePortName(&port, portName);
    return SendAPICommand(&port, &command, response);
}

bool WaitUntilServed(const std::string& portName, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!PortTransport::IsServed(portName)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
