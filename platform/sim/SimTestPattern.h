// The picture every simulated device shows: colour bars that move with every
// frame and the frame's number in a white box at the top left, so people and
// tests can tell frames apart. The cameras hand it out as JPEG, the capture
// devices as BGRA.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class SimTestPattern {
public:
    // The bars, left to right, before they move: white, yellow, cyan, green,
    // magenta, red, blue, black.
    static constexpr int kBarCount = 8;
    // How far the bars move left with each frame.
    static constexpr int kShiftPerFrame = 8;

    // RGB, 3 bytes a pixel, rows packed.
    static void Render(uint64_t frameNumber, int width, int height, std::vector<uint8_t>* rgb);
    // The bar colour at column `x` of frame `frameNumber`, as 0xRRGGBB.
    static uint32_t BarColour(uint64_t frameNumber, int width, int x);
    // The box that holds the frame number: x, y, width, height.
    static void CounterBox(uint64_t frameNumber, int height, int* x, int* y, int* boxWidth, int* boxHeight);
};

} // namespace sim
