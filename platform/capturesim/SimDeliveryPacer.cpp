/*
 * Works out frames from elapsed time: Start and SetRate set a base count and time, Produced adds
 * what the rate has made since, and TakeFrame and NextDueUs compare that with `taken`.
 */
#include "platform/capturesim/SimDeliveryPacer.h"

namespace capturesim {
namespace {

constexpr int64_t kMicrosecondsPerSecond = 1'000'000;

} // namespace

void SimDeliveryPacer::Start(uint32_t framesPerSecond, int64_t nowUs)
{
    running = true;
    rate = framesPerSecond;
    startUs = nowUs;
    // One above `taken` makes a frame due at once; rate 0 makes none.
    base = taken + (rate > 0 ? 1 : 0);
}

void SimDeliveryPacer::SetRate(uint32_t framesPerSecond, int64_t nowUs)
{
    if (running) {
        // Must come before `rate` changes, since Produced counts the time so far at the old rate.
        base = Produced(nowUs);
        startUs = nowUs;
    }
    rate = framesPerSecond;
}

bool SimDeliveryPacer::Step(uint32_t count)
{
    if (!running)
        return false;
    steps += count;
    return true;
}

bool SimDeliveryPacer::TakeFrame(int64_t nowUs)
{
    if (!running)
        return false;
    if (steps > 0) {
        --steps;
        return true;
    }
    const uint64_t produced = Produced(nowUs);
    if (produced <= taken)
        return false;
    // Skips missed frames: at rate 30, 100,000 us after a first start, `taken` goes from 1 to 4
    // for one frame.
    taken = produced;
    return true;
}

std::optional<int64_t> SimDeliveryPacer::NextDueUs() const
{
    if (!running || rate == 0)
        return std::nullopt;
    if (taken < base)
        return startUs;
    // Frame `base + n` is due n / rate seconds after the start.
    const uint64_t next = taken + 1 - base;
    // Rounded up so that Produced has the frame by then: at rate 30 it is 33,334 us, as 33,333
    // still gives 0.
    return startUs + static_cast<int64_t>((next * kMicrosecondsPerSecond + rate - 1) / rate);
}

uint64_t SimDeliveryPacer::Produced(int64_t nowUs) const
{
    // A clock that went backwards makes no frames rather than wrapping.
    const int64_t elapsed = nowUs > startUs ? nowUs - startUs : 0;
    return base + static_cast<uint64_t>(elapsed) * rate / kMicrosecondsPerSecond;
}

} // namespace capturesim
