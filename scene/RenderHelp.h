// Whether a scene's compose thread asks the render workers for help. Alone it
// spends the least CPU on a frame, as waking the workers costs more than they
// save while the frame's work is small beside its time. A composition whose
// composes alone mostly take a quarter of the frame time or more of work (CPU
// time in the compositor's own code) has their help from then on, until the
// composition changes. Owned by its scene, used under its render lock.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>

class RenderHelp {
public:
    using Clock = std::chrono::steady_clock;

    // Composes alone judged at once, the last ones.
    static constexpr size_t kJudged = 32;

    // Whether the next compose of `composition` is helped.
    bool Wanted(uint64_t composition);
    // A compose alone of the composition last asked about cost `work`, at `frameTime` a frame.
    void Composed(Clock::duration work, Clock::duration frameTime);

private:
    uint64_t judged = 0;
    bool helped = false;
    // Which of the last composes alone were slow; `composed` counts them up to kJudged.
    std::bitset<kJudged> slow;
    size_t composed = 0;
};
