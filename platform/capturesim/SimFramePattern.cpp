/*
 * Draws the shared test pattern as packed RGB, then copies it into padded four-byte rows with the
 * channels swapped and the corner patch laid over it.
 */
#include "platform/capturesim/SimFramePattern.h"

#include "platform/sim/SimTestPattern.h"

#include <algorithm>
#include <cstring>

namespace capturesim {

// An eighth of the shorter side, at least 2: 640 x 480 gives a side of 60 at column 580, row 420.
void SimFramePattern::PatchBox(int width, int height, int* x, int* y, int* side)
{
    *side = std::max(2, std::min(width, height) / 8);
    *x = width - *side;
    *y = height - *side;
}

void SimFramePattern::Render(
    uint64_t frameNumber, int width, int height, int bytesPerRow, std::vector<uint8_t>* bgra)
{
    std::vector<uint8_t> rgb;
    sim::SimTestPattern::Render(frameNumber, width, height, &rgb);
    int patchX, patchY, side;
    PatchBox(width, height, &patchX, &patchY, &side);

    // Fills everything first; the loop overwrites only the pixels, so each row's tail keeps the
    // padding byte. A row shorter than 4 x width would let the last row write past the buffer.
    bgra->assign(static_cast<size_t>(bytesPerRow) * height, kPaddingByte);
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = rgb.data() + static_cast<size_t>(y) * width * 3;
        uint8_t* out = bgra->data() + static_cast<size_t>(y) * bytesPerRow;
        for (int x = 0; x < width; ++x, in += 3, out += 4) {
            // Two lower bounds are enough, as the patch reaches the right and bottom edges.
            const bool patch = x >= patchX && y >= patchY;
            out[0] = patch ? static_cast<uint8_t>(kPatchColour) : in[2];
            out[1] = patch ? static_cast<uint8_t>(kPatchColour >> 8) : in[1];
            out[2] = patch ? static_cast<uint8_t>(kPatchColour >> 16) : in[0];
            out[3] = 0xFF;
        }
    }
}

} // namespace capturesim
