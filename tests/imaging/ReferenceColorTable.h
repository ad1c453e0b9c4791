// A second picture colour table for the tests, written plainly from the
// definition of an adjusted colour (contrast, gain, offset, hue rotation about
// the grey axis, the saturation term of the largest channel), computed per call
// with nothing shared with the library's table.
#pragma once

#include <array>
#include <cstdint>

namespace qvxtest {

class ReferenceColorTable {
public:
    // Each value in -1 .. 1.
    ReferenceColorTable(double brightness, double contrast, double saturation, double hue);

    // Adjusted R, G, B in the three low bytes of the entry for r + 256 g + 65536 b.
    uint32_t Lookup(uint32_t rgb) const;
    // One RGBA pixel recoloured in place: its colour less the adjusted black's
    // share for its transparency (per byte, never below 0), its alpha kept.
    void Apply(uint8_t* pixel) const;

    bool IsBuiltFor(double brightness, double contrast, double saturation, double hue) const;

private:
    // Per value 0 .. 255: its contribution to R', G' and B' as the red, green
    // and blue input (the red one carries the offset).
    std::array<std::array<double, 3>, 256> red{};
    std::array<std::array<double, 3>, 256> green{};
    std::array<std::array<double, 3>, 256> blue{};
    double saturation;
    std::array<double, 4> builtFor;
    int32_t adjustedBlack = 0;
};

} // namespace qvxtest
