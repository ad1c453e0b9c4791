/*
 * Checks that elapsed milliseconds stop at the largest int32_t and that sleeping lasts at least
 * one millisecond, even for a target already passed.
 */
#include "core/Stopwatch.h"

#include <gtest/gtest.h>

#include <limits>

using namespace std::chrono;

TEST(Stopwatch, ElapsedSaturatesInsteadOfWrapping)
{
    // Thirty days are 2592000000 ms, more than the 2147483647 an int32_t holds.
    const Stopwatch longAgo(Stopwatch::Clock::now() - hours(24 * 30));
    EXPECT_EQ(longAgo.ElapsedMs(), std::numeric_limits<int32_t>::max());
}

TEST(Stopwatch, SleepUntilAPassedTargetSleepsAboutOneMillisecond)
{
    const Stopwatch started(Stopwatch::Clock::now() - milliseconds(50));
    const auto before = Stopwatch::Clock::now();
    started.SleepUntil(10);
    // Only the lower bound is checked, because the scheduler may wake the thread later.
    const auto slept = Stopwatch::Clock::now() - before;
    EXPECT_GE(slept, milliseconds(1));
}

TEST(Stopwatch, SleepUntilReachesTheTarget)
{
    Stopwatch watch;
    watch.Start();
    watch.SleepUntil(20);
    EXPECT_GE(watch.ElapsedMs(), 20);
}

TEST(SleepMs, NonPositiveSleepsOneMillisecond)
{
    for (int32_t ms : {0, -5}) {
        const auto before = Stopwatch::Clock::now();
        SleepMs(ms);
        EXPECT_GE(Stopwatch::Clock::now() - before, milliseconds(1)) << ms;
    }
}
