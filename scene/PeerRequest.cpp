/*
 * Runs one port request on its own detached thread and lets callers wait for its outcome with a
 * deadline. The object and the thread share one State; the thread ends by calling Finish, and
 * WaitUntil and IsDone read the outcome under the same mutex.
 */
#include "scene/PeerRequest.h"

#include "core/MessagePort.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

struct PeerRequest::State {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool delivered = false;

    void Finish(bool answered)
    {
        {
            std::scoped_lock lock(mutex);
            done = true;
            delivered = answered;
        }
        finished.notify_all();
    }
};

PeerRequest::PeerRequest(const std::string& portName, std::vector<uint8_t> request)
    : state(std::make_shared<State>())
{
    auto send = [shared = state, portName, bytes = std::move(request)] {
        bool answered = false;
        try {
            MessagePort port;
            port.SetRemoteName(portName);
            std::optional<std::vector<uint8_t>> reply;
            // The port takes a 32-bit length, so a larger request counts as unanswered without
            // being sent.
            answered
                = bytes.size() <= size_t(INT32_MAX) && port.Send(bytes.data(), int32_t(bytes.size()), &reply);
        } catch (...) {
            // An exception leaving a thread function would end the process.
            answered = false;
        }
        shared->Finish(answered);
    };
    try {
        // Detached: the thread owns everything it touches through `shared`,
        // so it may outlive the sender and end on its own time-out.
        std::thread(std::move(send)).detach();
    } catch (const std::system_error&) {
        // No thread started, so nobody else would wake the waiters before their deadline.
        state->Finish(false);
    }
}

bool PeerRequest::WaitUntil(Clock::time_point deadline) const
{
    std::unique_lock lock(state->mutex);
    // The predicate also covers a request that finished before the wait began.
    state->finished.wait_until(lock, deadline, [this] { return state->done; });
    return state->done && state->delivered;
}

bool PeerRequest::IsDone() const
{
    std::scoped_lock lock(state->mutex);
    return state->done;
}
