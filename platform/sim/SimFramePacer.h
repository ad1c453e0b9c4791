// When a simulated device's next frame is ready: at a steady rate from the
// start, and whenever a test steps one. Frames count up over the pacer's whole
// life. A camera takes the newest frame at each download (those that became
// ready in between are dropped); a capture session takes one frame at a time,
// every stepped one included, and skips the rate frames it was late for.
// Owned by its device or session, under the simulation's lock.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

class SimFramePacer {
public:
    explicit SimFramePacer(uint32_t framesPerSecond = 0)
        : rate(framesPerSecond)
    {}

    // A rate-driven pacer has its first frame ready at once.
    void Start(int64_t nowUs);
    // Frames made ready and not taken go with the stop: a new start counts afresh.
    void Stop();
    bool Running() const { return running; }

    // Frames a second; 0 makes frames only through Step. Frames already due stay due.
    void SetRate(uint32_t framesPerSecond, int64_t nowUs);
    uint32_t Rate() const { return rate; }
    // Makes `count` more frames ready at once; false while not running.
    bool Step(uint32_t count);

    // The number of the newest frame not taken yet, or 0 when none is ready;
    // every frame up to it counts as taken.
    uint64_t TakeNewest(int64_t nowUs);
    // Takes one frame: a stepped one while any waits, else the newest rate frame due.
    bool TakeNext(int64_t nowUs);
    // Frames made up to the last one taken.
    uint64_t Taken() const { return taken; }
    // When the next rate frame is due; nothing when only steps make frames.
    std::optional<int64_t> NextDueUs() const;

private:
    uint64_t Made(int64_t nowUs) const;

    uint32_t rate;
    bool running = false;
    int64_t startUs = 0;
    // Frames made up to startUs, steps included, and those taken.
    uint64_t base = 0;
    uint64_t taken = 0;
    // Stepped frames not taken yet.
    uint64_t steps = 0;
};

} // namespace sim
