/*
 * Computes from the caller's timestamps how many frames exist, and hands them out by moving
 * `taken` towards that count. Timed frames are counted from `base` at `startUs`, while steps raise
 * `base` directly.
 */
#include "platform/sim/SimFramePacer.h"

namespace sim {
namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1'000'000;

} // namespace

void SimFramePacer::Start(int64_t nowUs)
{
    running = true;
    startUs = nowUs;
    base = taken + (rate > 0 ? 1 : 0);
}

void SimFramePacer::Stop()
{
    running = false;
    steps = 0;
}

void SimFramePacer::SetRate(uint32_t framesPerSecond, int64_t nowUs)
{
    if (running) {
        // Counted before `startUs` and `rate` change, so time already elapsed keeps the old rate.
        base = Made(nowUs);
        startUs = nowUs;
    }
    rate = framesPerSecond;
}

bool SimFramePacer::Step(uint32_t count)
{
    if (!running)
        return false;
    base += count;
    steps += count;
    return true;
}

uint64_t SimFramePacer::TakeNewest(int64_t nowUs)
{
    if (!running)
        return 0;
    const uint64_t made = Made(nowUs);
    if (made <= taken)
        return 0;
    taken = made;
    steps = 0;
    return made;
}

bool SimFramePacer::TakeNext(int64_t nowUs)
{
    if (!running)
        return false;
    // Stepped frames go out one per call; timed ones that fell behind are skipped to the newest.
    if (steps > 0) {
        --steps;
        ++taken;
        return true;
    }
    return TakeNewest(nowUs) != 0;
}

std::optional<int64_t> SimFramePacer::NextDueUs() const
{
    if (!running || rate == 0)
        return std::nullopt;
    if (taken < base)
        return startUs;
    // Frame `base + n` is due n / rate seconds after the start.
    const uint64_t next = taken + 1 - base;
    // Rounded up so the frame exists when due: at rate 30 with `next` 1 this adds 33334, as 33333
    // would still make 0.
    return startUs + static_cast<int64_t>((next * kMicrosecondsPerSecond + rate - 1) / rate);
}

uint64_t SimFramePacer::Made(int64_t nowUs) const
{
    // A clock that went backwards makes no frames rather than wrapping.
    const int64_t elapsed = nowUs > startUs ? nowUs - startUs : 0;
    return base + static_cast<uint64_t>(elapsed) * rate / kMicrosecondsPerSecond;
}

} // namespace sim
