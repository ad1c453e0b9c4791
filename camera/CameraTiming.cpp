/*
 * Supplies the clock and the sleeps for camera threads, with nowMs and sleepMs taking over when
 * set.
 */
#include "camera/CameraTiming.h"

#include "core/Stopwatch.h"

#include <algorithm>
#include <chrono>

int64_t CameraTiming::Now() const
{
    if (nowMs)
        return nowMs();
    using namespace std::chrono;
    // The steady clock never jumps back, but its values are only good for differences.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CameraTiming::Sleep(int32_t ms) const
{
    if (sleepMs)
        sleepMs(ms);
    else
        SleepMs(ms);
}

void CameraTiming::SleepWhile(int32_t ms, const std::atomic<bool>& running) const
{
    // Sleeping in slices lets a cleared flag end a long wait early.
    int32_t left = std::max(ms, 1);
    while (left > 0 && running) {
        const int32_t slice = std::min(left, kSliceMs);
        Sleep(slice);
        left -= slice;
    }
}

void CameraTiming::SleepUntil(int64_t startMs, int32_t targetMs, const std::atomic<bool>& running) const
{
    // With start 1000 and target 40, a call at 1015 sleeps 25 ms and one at 1100 sleeps the
    // minimum of 1. A target of 0 or less makes the upper bound 1, which keeps the clamp's bounds
    // in order.
    const int64_t left = startMs + targetMs - Now();
    SleepWhile(static_cast<int32_t>(std::clamp<int64_t>(left, 1, targetMs > 0 ? targetMs : 1)), running);
}
