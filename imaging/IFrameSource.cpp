/*
 * Keeps an exponentially smoothed time between pulls in which the newest gap counts for half: 40
 * ms after the initial 1000 gives 520, and a second 40 gives 280.
 */
#include "imaging/IFrameSource.h"

void IFrameSource::NotePull()
{
    NotePullAfter(MsSinceLastPull());
}

void IFrameSource::NotePullAfter(int32_t elapsedMs)
{
    const double previous = pullIntervalMs.load(std::memory_order_relaxed);
    pullIntervalMs.store(pullWeight * elapsedMs + (1.0 - pullWeight) * previous, std::memory_order_relaxed);
    lastPull.store(Stopwatch(), std::memory_order_relaxed);
}

double IFrameSource::GetPullIntervalMs() const
{
    return pullIntervalMs.load(std::memory_order_relaxed);
}

int32_t IFrameSource::MsSinceLastPull() const
{
    return lastPull.load(std::memory_order_relaxed).ElapsedMs();
}
