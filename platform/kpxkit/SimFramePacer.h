// When a simulated camera's next live-view frame is ready: at a steady rate
// from the start of live view, or only when a test steps it. Frame numbers
// count up over the camera's whole life. Owned by its SimCamera.
#pragma once

#include <cstdint>

namespace kpxsim {

class SimFramePacer {
public:
    explicit SimFramePacer(uint32_t framesPerSecond)
        : rate(framesPerSecond)
    {}

    void Start(int64_t nowMs);
    void Stop() { running = false; }
    bool Running() const { return running; }

    // Frames a second; 0 makes frames only through Step. Frames already due stay due.
    void SetRate(uint32_t newRate, int64_t nowMs);
    uint32_t Rate() const { return rate; }
    // Makes `count` more frames ready at once; false while live view is off.
    bool Step(uint32_t count);

    // The number of the newest frame not taken yet, or 0 when none is ready.
    // Frames that became ready in between are skipped, as a camera drops them.
    uint64_t TakeNewFrame(int64_t nowMs);
    uint64_t Delivered() const { return delivered; }

private:
    uint64_t Produced(int64_t nowMs) const;

    uint32_t rate;
    bool running = false;
    int64_t startMs = 0;
    // Frames made up to startMs, steps included.
    uint64_t base = 0;
    uint64_t delivered = 0;
};

} // namespace kpxsim
