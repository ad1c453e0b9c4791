#include "core/MessagePort.h"

#include "core/Logger.h"
#include "platform/PortTransport.h"

MessagePort::~MessagePort()
{
    if (listenerLoop)
        listenerLoop->Stop();
    if (listenerThread.joinable())
        listenerThread.join();
}

bool MessagePort::Send(const uint8_t* data, int32_t length, std::optional<std::vector<uint8_t>>* reply) const
{
    if (length < 0)
        return false;
    return PortTransport::Request(remoteName, 0, data, size_t(length), reply) == PortStatus::Ok;
}

PortStatus MessagePort::SendWithin(const uint8_t* data, size_t length,
    std::optional<std::vector<uint8_t>>* reply, std::chrono::milliseconds limit, bool* sentWhole) const
{
    return PortTransport::Request(remoteName, 0, data, length, reply, limit, sentWhole);
}

void MessagePort::Listen(Callout callout)
{
    if (listenerLoop)
        return;
    listenerLoop = std::make_unique<RunLoop>();
    listenerThread = std::thread(&MessagePort::ServeLocalName, this, std::move(callout));
}

void MessagePort::ServeLocalName(Callout callout)
{
    PortServer server;
    if (!server.Claim(localName)) {
        // Requests to the name keep reaching the server that holds it.
        Logger::Log("MessagePort::Listen: unable to serve " + localName, kLogWarning);
        return;
    }
    RunLoop& loop = *listenerLoop;
    loop.AddSource(server.Fd(), [&server, &callout, &loop] { server.ServeOne(callout, loop.StopFd()); });
    loop.Run();
}
