// The picture a simulated video device delivers: the moving colour bars and
// frame number of the simulated cameras, and a patch of one known colour in
// the bottom right corner, all stored B, G, R, A as the platform stores them,
// so a consumer that mixes up the channel order shows it at once.
#pragma once

#include <cstdint>
#include <vector>

namespace capturesim {

class SimFramePattern {
public:
    // The patch's colour as 0xRRGGBB; no bar has it.
    static constexpr uint32_t kPatchColour = 0x1080F0;
    // The bytes past the pixels of each row.
    static constexpr uint8_t kPaddingByte = 0xAB;

    // Rows of `bytesPerRow` bytes (at least 4 x width), height of them.
    static void Render(
        uint64_t frameNumber, int width, int height, int bytesPerRow, std::vector<uint8_t>* bgra);
    // The patch: its left column, top row and side.
    static void PatchBox(int width, int height, int* x, int* y, int* side);
};

} // namespace capturesim
