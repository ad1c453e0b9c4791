// The colour pass for AVX2: eight pixels at a time, each adjusted channel
// computed as a fixed-point sum of products (16-bit multiply-adds) instead of
// table reads, with the margin within which the sum cannot decide its
// truncated byte. Compiled for AVX2 alone; called only where the processor has
// it. The constants come from the ColorTable that owns them.
#pragma once

#include <array>
#include <cstdint>

namespace KETA {

// An adjusted channel, scaled by 2^12: (Kh . v << 7) + (Kl . v >> 8) + D -
// (t << 12), with the coefficients K = Kh 2^15 + Kl of red, green and blue
// scaled by 2^20, and t = trunc(saturation * largest channel).
struct ColorTerms {
    // Per channel: the red and green coefficients' halves as two 16-bit
    // lanes (red low), and the blue ones with a 0.
    std::array<int32_t, 3> highRedGreen{};
    std::array<int32_t, 3> highBlue{};
    std::array<int32_t, 3> lowRedGreen{};
    std::array<int32_t, 3> lowBlue{};
    std::array<int32_t, 3> offset{};
    std::array<int32_t, 3> margin{};
    double saturation = 0.0;
    // The adjusted black, whose share the transparency removes.
    int32_t black = 0;
};

class ColorTableAvx2 {
public:
    static bool IsSupported();
    // Recolours eight pixels in place; returns a bit per pixel (lowest first)
    // whose sum lay within the margin of a whole number and was left as it was.
    static uint32_t RecolourEight(const ColorTerms& terms, uint8_t* pixels);
};

} // namespace KETA
