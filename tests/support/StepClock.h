// A fake pass clock for streamers that the test steps: time moves only when
// a pass's sleep is granted, so what a streamer counts and when it announces
// do not depend on the machine's speed.
#pragma once

#include "scene/Streamer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qvxtest {

// Every sleep waits until the test grants it, then moves the time to its
// deadline plus that pass's overrun.
class StepClock {
public:
    Streamer::PassClock PassClock()
    {
        return {[this] { return Now(); },
            [this](Streamer::Clock::time_point deadline, const std::atomic<bool>& running) {
                Sleep(deadline, running);
            }};
    }

    Streamer::Clock::time_point Now()
    {
        std::scoped_lock lock(mutex);
        return now;
    }

    // The passes after the next ones take this much longer than their length.
    void Overrun(std::chrono::microseconds extra, size_t passes = 1)
    {
        std::scoped_lock lock(mutex);
        overruns.insert(overruns.end(), passes, extra);
    }

    // Lets `count` more sleeps return and waits until the streamer sits in
    // the sleep after them (so what those passes count is counted); with
    // several streamers on this clock, until `sleepers` of them sit there.
    bool Step(int count, int sleepers = 1)
    {
        std::unique_lock lock(mutex);
        granted += count;
        changed.notify_all();
        return changed.wait_for(
            lock, std::chrono::seconds(10), [&] { return entered >= granted + sleepers; });
    }

    // Every sleep returns at once from now on.
    void Release()
    {
        std::scoped_lock lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    void Sleep(Streamer::Clock::time_point deadline, const std::atomic<bool>& running)
    {
        std::unique_lock lock(mutex);
        const int mine = ++entered;
        changed.notify_all();
        while (!released && granted < mine && running)
            changed.wait_for(lock, std::chrono::milliseconds(1));
        std::chrono::microseconds extra{0};
        if (!overruns.empty()) {
            extra = overruns.front();
            overruns.pop_front();
        }
        now = std::max(now, deadline) + extra;
        if (released) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    Streamer::Clock::time_point now{};
    int entered = 0;
    int granted = 0;
    bool released = false;
    std::deque<std::chrono::microseconds> overruns;
};

} // namespace qvxtest
