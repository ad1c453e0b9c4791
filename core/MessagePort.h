// One named message port in both roles: as a client it sends requests to a
// remote name; as a server it serves a local name on a listener thread of its
// own. Owned by the command manager, input streams, streamers, proxies and events.
#pragma once

#include "platform/PortServer.h"
#include "platform/PortTransport.h"
#include "platform/RunLoop.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class MessagePort {
public:
    // Runs on the listener thread; returns the reply, or nullopt for "no reply data".
    using Callout = PortServer::Callout;
    // The same, handed the request's bytes to keep (a frame port adopts them).
    using TakingCallout = PortServer::TakingCallout;

    MessagePort() = default;
    MessagePort(const MessagePort&) = delete;
    MessagePort& operator=(const MessagePort&) = delete;
    // Stops and joins a started listener in every case; the name is free on return.
    ~MessagePort();

    void SetRemoteName(const std::string& name) { remoteName = name; }
    void SetLocalName(const std::string& name) { localName = name; }
    const std::string& RemoteName() const { return remoteName; }
    const std::string& LocalName() const { return localName; }
    // Before Listen: a request buffer of up to `largest` bytes that its
    // holder recycled is kept, once freed, to receive the next request into
    // (a frame port, whose frames each take one over).
    void KeepRequestBuffers(size_t largest) { keptBuffer = largest; }

    // One request (message id 0) to the remote name, looked up anew each time.
    // True when the request was answered; the reply data, if any, goes to `*reply`
    // (left as the caller set it when there is none). False at once when nobody
    // serves the name, after the time-outs when the server does not answer.
    bool Send(const uint8_t* data, int32_t length, std::optional<std::vector<uint8_t>>* reply) const;
    // The same, all of it within `limit`, with the transport's status, for
    // senders that must not be held long or must tell "nobody serves" apart;
    // `*sentWhole` as PortTransport::Request sets it.
    PortStatus SendWithin(const uint8_t* data, size_t length, std::optional<std::vector<uint8_t>>* reply,
        std::chrono::milliseconds limit, bool* sentWhole = nullptr) const;

    // Claims the local name and serves it on a new thread until destruction.
    // True when the name is served on return (also by an earlier call). False,
    // with one warning, when another server holds it: the port stays silent
    // (it still can Send), and a later call tries the name again.
    bool Listen(Callout callout);
    bool Listen(TakingCallout callout);

private:
    void Serve(PortServer server, TakingCallout callout);

    std::string remoteName;
    std::string localName;
    size_t keptBuffer = 0;
    // Made before the thread starts, so the destructor can always stop it.
    std::unique_ptr<RunLoop> listenerLoop;
    std::thread listenerThread;
};
