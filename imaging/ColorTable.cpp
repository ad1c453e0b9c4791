#include "imaging/ColorTable.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace KETA {

namespace {

constexpr size_t kEntries = size_t{1} << 24;

struct Triple {
    double r;
    double g;
    double b;
};

uint32_t ClampToByte(double v)
{
    if (v >= 255.0)
        return 255;
    if (v <= 0.0)
        return 0;
    return static_cast<uint32_t>(v);
}

} // namespace

ColorTable::ColorTable(double brightness_, double contrast_, double saturation_, double hue_)
    : lut(std::make_unique_for_overwrite<uint32_t[]>(kEntries))
    , brightness(brightness_)
    , contrast(contrast_)
    , saturation(saturation_)
    , hue(hue_)
{
    Build();
}

bool ColorTable::IsBuiltFor(double b, double c, double s, double h) const
{
    return b == brightness && c == contrast && s == saturation && h == hue;
}

void ColorTable::Build()
{
    const double factor = (contrast + 1.0) / (1.0 - (255.0 / 259.0) * contrast);
    const double gain = (saturation + 1.0) * factor;
    const double offset = ((255.0 * brightness - 127.5) * factor + 127.5) * (saturation + 1.0);
    // Hue turns the colour about the grey axis; every row of the matrix sums to 1.
    const double theta = std::numbers::pi * hue;
    const double k = (1.0 - std::cos(theta)) / 3.0;
    const double q = std::sin(theta) / std::sqrt(3.0);
    const double m0 = std::cos(theta) + k;
    const double mPlus = k + q;
    const double mMinus = k - q;

    // Per-value products, so each entry costs three additions per channel; the
    // red table carries the offset.
    std::array<Triple, 256> red{};
    std::array<Triple, 256> green{};
    std::array<Triple, 256> blue{};
    std::array<double, 256> desaturation{};
    for (int v = 0; v < 256; ++v) {
        red[v] = {gain * m0 * v + offset, gain * mPlus * v + offset, gain * mMinus * v + offset};
        green[v] = {gain * mMinus * v, gain * m0 * v, gain * mPlus * v};
        blue[v] = {gain * mPlus * v, gain * mMinus * v, gain * m0 * v};
        desaturation[v] = std::trunc(saturation * v);
    }

    uint32_t* out = lut.get();
    for (int b = 0; b < 256; ++b) {
        for (int g = 0; g < 256; ++g) {
            const int gb = g > b ? g : b;
            for (int r = 0; r < 256; ++r) {
                const double t = desaturation[r > gb ? r : gb];
                const uint32_t newR = ClampToByte(red[r].r + green[g].r + blue[b].r - t);
                const uint32_t newG = ClampToByte(red[r].g + green[g].g + blue[b].g - t);
                const uint32_t newB = ClampToByte(red[r].b + green[g].b + blue[b].b - t);
                *out++ = newR | (newG << 8) | (newB << 16);
            }
        }
    }

    const int32_t black = static_cast<int32_t>(lut[0] & 0xFF);
    for (int32_t a = 0; a < 256; ++a) {
        const int32_t c = (255 - a) * black / 255;
        alphaCorrection[a] = c | (c << 8) | (c << 16);
    }
}

void ColorTable::Apply(uint8_t* pixels, const uint32_t* list, size_t count) const
{
    for (const uint32_t* p = list; p != list + count; ++p)
        Apply(pixels + static_cast<size_t>(*p) * 4, 1);
}

void ColorTable::Apply(uint8_t* pixels, size_t count) const
{
    for (size_t i = 0; i < count; ++i) {
        uint8_t* pixel = pixels + i * 4;
        uint32_t v;
        std::memcpy(&v, pixel, 4);
        const uint32_t alpha = v >> 24;
        const uint32_t adjusted = lut[v & 0xFFFFFF];
        const uint32_t correction = static_cast<uint32_t>(alphaCorrection[alpha]) & 0xFF;
        // Byte by byte, floored at 0: a channel below its correction must not
        // borrow from its neighbour.
        uint32_t result = alpha << 24;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t c = (adjusted >> shift) & 0xFF;
            result |= (c > correction ? c - correction : 0) << shift;
        }
        std::memcpy(pixel, &result, 4);
    }
}

} // namespace KETA
