// Whether a scene's compose thread asks the render workers for help. Alone it
// spends the least CPU on a frame, as waking the workers costs more than they
// save while the frame's work is small beside its time. A scene is helped once
// most of its last draws alone judged took a quarter of the frame time or more
// (CPU time of the compose thread), or one took a whole frame (a draw into a
// channel slot written for the first time is not judged), and stays helped
// while its composition stands: one that changed is tried alone again once it
// has stood for as many composes as draws are judged, so that edits, which
// change it many times a second, keep the help. Owned by its scene, used
// under its render lock.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>

class RenderHelp {
public:
    // Draws alone judged at once, the last ones.
    static constexpr size_t kJudged = 32;

    // Whether the next compose of `composition` (a draw or a repeat) is helped.
    bool Wanted(uint64_t composition);
    // A draw alone cost `work` of CPU time, at `frameTime` a frame.
    void Composed(std::chrono::nanoseconds work, std::chrono::nanoseconds frameTime);

private:
    void Forget();

    uint64_t seen = 0;
    // Composes of the composition seen, up to kJudged.
    size_t standing = 0;
    bool helped = false;
    // Helped, and the composition changed since.
    bool retry = false;
    // Which of the last draws alone were slow; `composed` counts them up to kJudged.
    std::bitset<kJudged> slow;
    size_t composed = 0;
};
