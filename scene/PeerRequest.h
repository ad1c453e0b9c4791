// One request to another program's port that the sender waits for only so
// long: it runs on a thread of its own, and one that overruns is left to end
// there by the port's own time-outs. Streamers send their notices and frames
// this way, so that a host that stops answering never holds up the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PeerRequest {
public:
    using Clock = std::chrono::steady_clock;

    // Starts sending `request` to `portName` at once.
    PeerRequest(const std::string& portName, std::vector<uint8_t> request);

    // Waits until the request was answered or failed, or until `deadline`;
    // true when it was answered in time.
    bool WaitUntil(Clock::time_point deadline) const;
    // True once the request is over, answered or not.
    bool IsDone() const;

private:
    struct State;
    std::shared_ptr<State> state;
};
