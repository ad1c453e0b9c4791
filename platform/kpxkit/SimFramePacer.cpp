#include "platform/kpxkit/SimFramePacer.h"

namespace kpxsim {

void SimFramePacer::Start(int64_t nowMs)
{
    running = true;
    startMs = nowMs;
    // A rate-driven camera has its first frame ready as soon as live view runs.
    base = delivered + (rate > 0 ? 1 : 0);
}

void SimFramePacer::SetRate(uint32_t newRate, int64_t nowMs)
{
    if (running) {
        base = Produced(nowMs);
        startMs = nowMs;
    }
    rate = newRate;
}

bool SimFramePacer::Step(uint32_t count)
{
    if (!running)
        return false;
    base += count;
    return true;
}

uint64_t SimFramePacer::TakeNewFrame(int64_t nowMs)
{
    if (!running)
        return 0;
    const uint64_t produced = Produced(nowMs);
    if (produced <= delivered)
        return 0;
    delivered = produced;
    return produced;
}

uint64_t SimFramePacer::Produced(int64_t nowMs) const
{
    // A clock that went backwards makes no frames rather than wrapping.
    const int64_t elapsed = nowMs > startMs ? nowMs - startMs : 0;
    return base + static_cast<uint64_t>(elapsed) * rate / 1000;
}

} // namespace kpxsim
