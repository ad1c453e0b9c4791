// A scene's picture settings (brightness, contrast, saturation, hue) as a map
// from every 24-bit colour to its adjusted colour, with the correction that
// keeps semi-transparent pixels consistent. Each adjusted channel is a sum of
// one term per input channel less a term of the largest; kept as per-value
// tables (some KiB), built on the caller's thread when a setting changes and
// owned by the output remap engine.
#pragma once

#include "imaging/ColorTableAvx2.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace KETA {

class ColorTable {
public:
    // Each value in -1 .. 1.
    ColorTable(double brightness, double contrast, double saturation, double hue);
    ColorTable(const ColorTable&) = delete;
    ColorTable& operator=(const ColorTable&) = delete;

    bool IsBuiltFor(double brightness, double contrast, double saturation, double hue) const;
    // Adjusted R, G, B in the three low bytes of the entry for r + 256 g + 65536 b.
    uint32_t Lookup(uint32_t rgb) const;
    // Recolours the listed pixels (indices of 4-byte RGBA pixels) in place,
    // keeping their alpha.
    void Apply(uint8_t* pixels, const uint32_t* list, size_t count) const;
    // Recolours `count` consecutive pixels in place, keeping their alpha.
    void Apply(uint8_t* pixels, size_t count) const;

private:
    // Terms scaled by 2^12: a sum that lies more than `margin` from a whole
    // number truncates as the exact sum of doubles does.
    static constexpr int kFractionBits = 12;
    using Lanes = std::array<int32_t, 4>; // R', G', B', unused

    void Build();
    void BuildTerms();
    // One adjusted channel from the sum of doubles, as the terms define it.
    uint32_t ExactChannel(uint32_t r, uint32_t g, uint32_t b, int channel) const;
    uint32_t Recolour(uint32_t pixel) const;

    // Per value 0 .. 255 its term as red, green and blue input (the red one
    // carries the offset), and the term of the largest channel.
    alignas(16) std::array<Lanes, 256> red{};
    alignas(16) std::array<Lanes, 256> green{};
    alignas(16) std::array<Lanes, 256> blue{};
    alignas(16) std::array<Lanes, 256> desaturation{};
    alignas(16) Lanes margin{};
    // The terms as doubles: coefficient[input][channel] * value (+ offset for red).
    std::array<std::array<double, 3>, 3> coefficient{};
    double offset = 0.0;
    // Entry a: floor((255 - a) * L / 255), L the adjusted black.
    std::array<uint8_t, 256> alphaCorrection{};
    // The same sums as products, for the AVX2 pass.
    ColorTerms terms;
    double brightness;
    double contrast;
    double saturation;
    double hue;
};

} // namespace KETA
