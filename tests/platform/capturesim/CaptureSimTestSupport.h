// Helpers the tests of the simulated capture layer and of the capture devices
// share: a bounded wait for another thread, a clock the test moves, and the
// journal counted.
#pragma once

#include "platform/capturesim/SimCaptureControl.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace capturetest {

// Under ThreadSanitizer on a loaded machine fitting one full-HD frame alone
// can take seconds: the shared wait's 30 s allow for it.
using qvxtest::WaitUntil;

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
