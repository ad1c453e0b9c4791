// The serving side of one named port: claims the name by binding it (a second
// server on a live name fails) and serves every connection at once, reading
// each request as its bytes arrive, so a stalled or slow peer delays nobody
// else; whole requests reach the callout one at a time, in arrival order.
// Owned by whoever serves the name; the name is free again once it is destroyed.
#pragma once

#include "platform/PortRequestReader.h"
#include "platform/PortWire.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class PortServer {
public:
    // Returns the reply data, or nullopt for "no reply data".
    using Callout = std::function<std::optional<std::vector<uint8_t>>(
        int32_t messageId, const uint8_t* data, size_t length)>;

    // Connections served at once; more are closed as they arrive.
    static constexpr size_t kMaxConnections = 128;

    PortServer() = default;
    PortServer(PortServer&&) = default;
    PortServer& operator=(PortServer&&) = default;

    // False when the name is served already (by this or another process) or empty.
    bool Claim(const std::string& portName);
    bool IsClaimed() const { return bool(listener); }
    // Readable whenever there is something to serve: a new connection, bytes of
    // a request or room for a reply, or a time-out; for a run loop to watch.
    int Fd() const { return events.Get(); }

    // Serves what is ready and returns without waiting: accepts waiting
    // connections of this user, reads what has arrived of each request, passes
    // every complete request to `callout` (in the order the requests completed)
    // and sends what fits of each reply; closes connections whose read or reply
    // has taken longer than its time-out. Once `interruptFd` (or -1) is
    // readable, no further callout starts.
    void ServeOne(const Callout& callout, int interruptFd);

    // Connections open, and the memory held for the requests still arriving:
    // what their peers actually sent, whatever their headers claim.
    size_t ConnectionCount() const { return connections.size(); }
    size_t BufferedBytes() const;

private:
    struct Connection {
        UniqueFd fd;
        PortWire::Clock::time_point deadline;
        PortRequestReader request;
        bool replying = false;
        std::vector<uint8_t> reply;
        size_t replySent = 0;
    };
    using Connections = std::map<uint64_t, Connection>;

    void AcceptWaiting();
    // False when the connection is done with (closed, broken or refused).
    bool ReadArrived(Connection& connection);
    bool SendReply(Connection& connection);
    void Answer(const Callout& callout, uint64_t id, Connection& connection);
    void Watch(uint64_t id, int fd, uint32_t interest, bool added);
    void ArmTimer();

    UniqueFd listener;
    // epoll over the listener, every connection and the time-out timer.
    UniqueFd events;
    UniqueFd timer;
    // By arrival, so complete requests are answered in that order.
    Connections connections;
    uint64_t nextId = 0;
};
