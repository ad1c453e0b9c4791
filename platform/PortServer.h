// The serving side of one named port: claims the name by binding it (a second
// server on a live name fails) and answers one waiting request at a time.
// Owned by whoever serves the name; the name is free again once it is destroyed.
#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class PortServer {
public:
    // Returns the reply data, or nullopt for "no reply data".
    using Callout = std::function<std::optional<std::vector<uint8_t>>(
        int32_t messageId, const uint8_t* data, size_t length)>;

    PortServer() = default;
    PortServer(PortServer&&) = default;
    PortServer& operator=(PortServer&&) = default;

    // False when the name is served already (by this or another process) or empty.
    bool Claim(const std::string& portName);
    bool IsClaimed() const { return bool(listener); }
    // Readable when a request is waiting; for a run loop to watch.
    int Fd() const { return listener.Get(); }

    // Accepts one waiting connection (returns at once when none waits), checks that
    // the peer is of this user, reads its request, passes it to `callout` and sends
    // the reply. A readable `interruptFd` (or -1) gives up a stalled exchange.
    void ServeOne(const Callout& callout, int interruptFd) const;

private:
    UniqueFd listener;
};
