/*
 * Supplies the real clock and sleeps; cpuTime keeps the default set in its declaration.
 */
#include "scene/SceneTiming.h"

#include <thread>

SceneTiming SceneTiming::Real()
{
    SceneTiming timing;
    timing.now = [] { return Clock::now(); };
    timing.sleepMs = [](int32_t ms) { SleepMs(ms); };
    timing.sleepUntil = [](Clock::time_point deadline) {
        // A passed deadline still sleeps briefly, so a late loop does not spin.
        if (deadline <= Clock::now())
            SleepMs(1);
        else
            std::this_thread::sleep_until(deadline);
    };
    return timing;
}
