// Steady-clock timing for worker loops: elapsed milliseconds since a start,
// sleeping until a deadline after it, and a sleep of at least 1 ms.
#pragma once

#include <chrono>
#include <cstdint>

class Stopwatch {
public:
    using Clock = std::chrono::steady_clock;

    Stopwatch()
        : start(Clock::now())
    {}
    explicit Stopwatch(Clock::time_point started)
        : start(started)
    {}

    // Stores the current time and returns it.
    Clock::time_point Start();
    // Whole milliseconds since the start, truncated; saturates at INT32_MAX.
    int32_t ElapsedMs() const;
    // Sleeps until `targetMs` after the start has passed; always at least 1 ms.
    void SleepUntil(int32_t targetMs) const;

private:
    Clock::time_point start;
};

// Sleeps the calling thread for `ms` milliseconds in one sleep; 0 or less sleeps 1 ms.
void SleepMs(int32_t ms);
