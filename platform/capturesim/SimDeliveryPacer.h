// When a running simulated session has its next frame: at a steady rate from
// the start of running, or whenever a test steps one. A late delivery thread
// skips the rate frames it missed, but every stepped frame is delivered.
// Owned by the session's entry in the SimCaptureSystem, under its lock.
#pragma once

#include <cstdint>
#include <optional>

namespace capturesim {

class SimDeliveryPacer {
public:
    // The first rate frame is ready at once.
    void Start(uint32_t framesPerSecond, int64_t nowUs);
    void Stop() { running = false; }
    bool Running() const { return running; }
    // Frames already due stay due; the new rate counts from now.
    void SetRate(uint32_t framesPerSecond, int64_t nowUs);
    // Makes `count` more frames ready; false while not running.
    bool Step(uint32_t count);

    // Takes one frame when a stepped one waits or a rate frame is due.
    bool TakeFrame(int64_t nowUs);
    // When the next rate frame is due; nothing when only steps make frames.
    std::optional<int64_t> NextDueUs() const;

private:
    uint64_t Produced(int64_t nowUs) const;

    bool running = false;
    uint32_t rate = 0;
    int64_t startUs = 0;
    // Rate frames made up to startUs, and those taken.
    uint64_t base = 0;
    uint64_t taken = 0;
    uint64_t steps = 0;
};

} // namespace capturesim
