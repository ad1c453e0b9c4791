// The colour pass for AVX2: eight pixels at a time, each adjusted channel
// computed as a sum of float products instead of table reads; a group where
// a sum lies within its margin of a whole number is summed again in doubles,
// as the table's entries are. Compiled for AVX2 alone; called only where the
// processor has it. The constants come from the ColorTable that owns them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace KETA {

// An adjusted channel as a float sum: cr r + cg g + cb b + D - t, with
// t = trunc(saturation * largest channel), and how far that sum may lie from
// the exact one (0 where every term and partial sum is exact in floats).
struct ColorTerms {
    std::array<std::array<float, 3>, 3> coefficient{}; // [channel][red, green, blue input]
    std::array<float, 3> offset{};
    std::array<float, 3> margin{};
    // The same terms as doubles, summed in their order where the floats
    // cannot decide.
    std::array<std::array<double, 3>, 3> exactCoefficient{}; // [channel][input]
    double exactOffset = 0.0;
    double saturation = 0.0;
    // When `wholeDesaturation`: |t| = floor(n * desaturationStep / 2^16) for
    // every n, with the sign of the saturation; checked against the doubles
    // when the table is built.
    bool wholeDesaturation = false;
    int32_t desaturationStep = 0;
    // The adjusted black, whose share the transparency removes.
    int32_t black = 0;
};

class ColorTableAvx2 {
public:
    static bool IsSupported();
    // Recolours the whole groups of eight of `count` pixels in place.
    static void Recolour(const ColorTerms& terms, uint8_t* pixels, size_t count);
};

} // namespace KETA
