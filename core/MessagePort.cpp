#include "core/MessagePort.h"

#include "core/LoggedCall.h"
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

bool MessagePort::Listen(Callout callout)
{
    return Listen(PortServer::Lending(std::move(callout)));
}

bool MessagePort::Listen(TakingCallout callout)
{
    if (listenerLoop)
        return true;
    // Claimed here, not on the thread: a peer told right after this returns
    // (an input stream's start, the command port's) finds the name served.
    PortServer::Limits limits;
    limits.keptBuffer = keptBuffer;
    PortServer server(limits);
    if (!server.Claim(localName)) {
        // Requests to the name keep reaching the server that holds it.
        Logger::Log("MessagePort::Listen: unable to serve " + localName, kLogWarning);
        return false;
    }
    listenerLoop = std::make_unique<RunLoop>();
    listenerThread = std::thread(&MessagePort::Serve, this, std::move(server), std::move(callout));
    return true;
}

void MessagePort::Serve(PortServer server, TakingCallout callout)
{
    RunLoop& loop = *listenerLoop;
    loop.AddSource(server.Fd(), [&server, &callout, &loop] {
        // The port's thread outlives what one round throws.
        CallLogged("MessagePort::Serve", [&] { server.ServeOne(callout, loop.StopFd()); });
    });
    loop.Run();
}
