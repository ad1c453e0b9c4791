/*
 * Measures whole milliseconds on the steady clock and sleeps towards a deadline in shrinking
 * steps. Changes to the wall clock therefore affect neither the elapsed time nor the waits.
 */
#include "core/Stopwatch.h"

#include <limits>
#include <thread>

namespace {

int32_t SaturatedMs(Stopwatch::Clock::duration d)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Clamped while still 64-bit: int32 milliseconds run out after about 24.8 days.
    if (ms > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (ms < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(ms);
}

} // namespace

Stopwatch::Clock::time_point Stopwatch::Start()
{
    start = Clock::now();
    return start;
}

int32_t Stopwatch::ElapsedMs() const
{
    return SaturatedMs(Clock::now() - start);
}

void Stopwatch::SleepUntil(int32_t targetMs) const
{
    // Halving the remaining wait lands within about a millisecond of the target
    // even when a single sleep overshoots.
    int64_t remaining = static_cast<int64_t>(targetMs) - ElapsedMs();
    // A deadline already passed still costs 1 ms, so a late loop gives up the processor each
    // round.
    if (remaining <= 0)
        remaining = 1;
    const auto base = Clock::now();
    for (;;) {
        const int64_t passed = SaturatedMs(Clock::now() - base);
        if (passed >= remaining)
            return;
        // With 100 ms left and exact sleeps the steps are 50, 25, 12, 6, 3, 2, 1 and 1.
        const int64_t half = (remaining - passed) / 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(half > 1 ? half : 1));
    }
}

void SleepMs(int32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 1));
}
