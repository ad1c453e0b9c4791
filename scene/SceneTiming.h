// The clock and sleeps of a scene's compose thread, its first-frame wait and
// the scene manager's picture-settings worker, and the compose thread's CPU
// clock; tests hand in fakes so that pacing and the cost of a draw are checked
// without real waits.
#pragma once

#include "core/Stopwatch.h"
#include "platform/ThreadCpuTime.h"

#include <chrono>
#include <cstdint>
#include <functional>

struct SceneTiming {
    using Clock = Stopwatch::Clock;

    std::function<Clock::time_point()> now;
    // Sleeps `ms` milliseconds (at least 1).
    std::function<void(int32_t ms)> sleepMs;
    // Sleeps until `deadline` (at least 1 ms when it has passed).
    std::function<void(Clock::time_point deadline)> sleepUntil;
    // The CPU time the calling thread has run.
    std::function<std::chrono::nanoseconds()> cpuTime = ThreadCpuTime;

    // The steady clock and real sleeps.
    static SceneTiming Real();
};
