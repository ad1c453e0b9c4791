// Helpers the tests of the simulated capture layer and of the capture devices
// share: a bounded wait for another thread, a clock the test moves, and the
// journal counted.
#pragma once

#include "platform/capturesim/SimCaptureControl.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace capturetest {

// Polls `done` every millisecond for up to 30 seconds: a passing test never
// waits that long, but under ThreadSanitizer on a loaded machine fitting one
// full-HD frame alone can take seconds.
inline bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The simulation's clock while it lives: microseconds that only the test moves.
class ManualClock {
public:
    explicit ManualClock(int64_t startUs = 1'000'000)
        : nowUs(startUs)
    {
        capturesim::SimCaptureControl::SetClock([this] { return nowUs.load(); });
    }
    ~ManualClock() { capturesim::SimCaptureControl::SetClock(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void Set(int64_t us) { nowUs = us; }
    void Advance(int64_t us) { nowUs += us; }
    int64_t Now() const { return nowUs; }

private:
    std::atomic<int64_t> nowUs;
};

// Journal entries of that call and device, those that were ok only when `okOnly`.
inline size_t JournalCount(const std::string& call, const std::string& device = "", bool okOnly = false)
{
    size_t count = 0;
    for (const auto& entry : capturesim::SimCaptureControl::Journal(call, device))
        count += !okOnly || entry.ok() ? 1 : 0;
    return count;
}

} // namespace capturetest
