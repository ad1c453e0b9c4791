// Waiting in a test for what another thread or process brings about: the
// condition is polled until it holds or the time-out passes. The time-out is a
// bound for a loaded machine and the sanitizers, never waited out by a pass.
#pragma once

#include <chrono>
#include <thread>

namespace qvxtest {

inline constexpr std::chrono::milliseconds kWaitTimeout = std::chrono::seconds(30);

// True once `condition()` holds, polled every `poll`; false when it still does
// not after `timeout`.
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout = kWaitTimeout,
    std::chrono::milliseconds poll = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace qvxtest
