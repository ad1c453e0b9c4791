/*
 * Draws a numbered frame as packed RGB: moving colour bars, then a white box with the frame number
 * in black block digits. The bar colour and the box are worked out from the frame number and the
 * picture size alone, by the same functions Render uses, so a reader of the picture can compute
 * what to expect. Nothing is kept between calls.
 */
#include "platform/sim/SimTestPattern.h"

#include <algorithm>
#include <array>
#include <string>

namespace sim {
namespace {

constexpr std::array<uint32_t, SimTestPattern::kBarCount> kBars = {
    0xFFFFFF,
    0xFFFF00,
    0x00FFFF,
    0x00FF00,
    0xFF00FF,
    0xFF0000,
    0x0000FF,
    0x000000,
};

// Digits 0 to 9 in a 3 x 5 grid, one row per entry, bit 2 the left column.
constexpr std::array<std::array<uint8_t, 5>, 10> kDigits = {{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
}};

constexpr int kDigitColumns = 3;
constexpr int kDigitRows = 5;
// Grid cells between digits and around the text.
constexpr int kGap = 1;

int CellSize(int height)
{
    // A height of 480 gives cells of 10 pixels; below 144 the cell stays at 2.
    return std::max(2, height / 48);
}

// x1 and y1 are exclusive, so an empty range paints nothing. There is no clipping here: callers
// pass ranges already inside the picture.
void Fill(std::vector<uint8_t>* rgb, int width, int x0, int y0, int x1, int y1, uint32_t colour)
{
    for (int y = y0; y < y1; ++y) {
        uint8_t* pixel = rgb->data() + (static_cast<size_t>(y) * width + x0) * 3;
        for (int x = x0; x < x1; ++x) {
            *pixel++ = static_cast<uint8_t>(colour >> 16);
            *pixel++ = static_cast<uint8_t>(colour >> 8);
            *pixel++ = static_cast<uint8_t>(colour);
        }
    }
}

} // namespace

uint32_t SimTestPattern::BarColour(uint64_t frameNumber, int width, int x)
{
    // Adding the shift to x moves the bars left. At width 640, x = 60 is column 60 in frame 0, bar
    // 60 * 8 / 640 = 0, white; in frame 3 the shift is 24, so column 84 falls in bar 1, yellow.
    // The width divides, so it must be above zero.
    const uint64_t shift = frameNumber * kShiftPerFrame % static_cast<uint64_t>(width);
    const uint64_t column = (static_cast<uint64_t>(x) + shift) % static_cast<uint64_t>(width);
    return kBars[column * kBarCount / static_cast<uint64_t>(width)];
}

void SimTestPattern::CounterBox(
    uint64_t frameNumber, int height, int* x, int* y, int* boxWidth, int* boxHeight)
{
    const int cell = CellSize(height);
    // Frame 12 at height 480 gives (2 * 4 + 1) * 10 = 90 by 7 * 10 = 70 pixels.
    const int digits = static_cast<int>(std::to_string(frameNumber).size());
    *x = cell;
    *y = cell;
    *boxWidth = (digits * (kDigitColumns + kGap) + kGap) * cell;
    *boxHeight = (kDigitRows + 2 * kGap) * cell;
}

void SimTestPattern::Render(uint64_t frameNumber, int width, int height, std::vector<uint8_t>* rgb)
{
    rgb->resize(static_cast<size_t>(width) * height * 3);
    // The bars look the same in every row, so only the first is worked out and the others are
    // copies.
    for (int x = 0; x < width; ++x)
        Fill(rgb, width, x, 0, x + 1, 1, BarColour(frameNumber, width, x));
    for (int y = 1; y < height; ++y)
        std::copy_n(
            rgb->data(), static_cast<size_t>(width) * 3, rgb->data() + static_cast<size_t>(y) * width * 3);

    int boxX, boxY, boxWidth, boxHeight;
    CounterBox(frameNumber, height, &boxX, &boxY, &boxWidth, &boxHeight);
    // CounterBox does not know the picture's width, so a long number in a small picture is cut off
    // here.
    const int right = std::min(width, boxX + boxWidth);
    const int bottom = std::min(height, boxY + boxHeight);
    if (right <= boxX || bottom <= boxY)
        return;
    Fill(rgb, width, boxX, boxY, right, bottom, 0xFFFFFF);

    const int cell = CellSize(height);
    const std::string text = std::to_string(frameNumber);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto& glyph = kDigits[text[i] - '0'];
        const int left = boxX + (kGap + static_cast<int>(i) * (kDigitColumns + kGap)) * cell;
        for (int row = 0; row < kDigitRows; ++row) {
            for (int column = 0; column < kDigitColumns; ++column) {
                // The mask runs 4, 2, 1 from left to right: the top row of digit 1 is 2, which
                // sets only the middle column.
                if ((glyph[row] & (4 >> column)) == 0)
                    continue;
                const int x0 = left + column * cell;
                const int y0 = boxY + (kGap + row) * cell;
                // Both ends are held to the box's clipped edge, so a cell wholly outside shrinks
                // to an empty range.
                Fill(rgb, width, std::min(x0, right), std::min(y0, bottom), std::min(x0 + cell, right),
                    std::min(y0 + cell, bottom), 0x000000);
            }
        }
    }
}

} // namespace sim
