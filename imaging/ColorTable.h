// A scene's picture settings (brightness, contrast, saturation, hue) as one
// lookup from every 24-bit colour to its adjusted colour (64 MiB), with the
// correction that keeps semi-transparent pixels consistent. Built on the
// caller's thread when a setting changes; owned by the output remap engine.
#pragma once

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
    uint32_t Lookup(uint32_t rgb) const { return lut[rgb & 0xFFFFFF]; }
    // Recolours the listed pixels (indices of 4-byte RGBA pixels) in place,
    // keeping their alpha.
    void Apply(uint8_t* pixels, const uint32_t* list, size_t count) const;
    // Recolours `count` consecutive pixels in place, keeping their alpha.
    void Apply(uint8_t* pixels, size_t count) const;

private:
    void Build();

    std::unique_ptr<uint32_t[]> lut;
    // Entry a: floor((255 - a) * L / 255) in each colour byte, L the adjusted black.
    std::array<int32_t, 256> alphaCorrection{};
    double brightness;
    double contrast;
    double saturation;
    double hue;
};

} // namespace KETA
