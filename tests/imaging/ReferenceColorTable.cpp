/*
 * Recolours pixels by brightness, contrast, saturation and hue. The constructor folds the settings
 * into three tables, one per input channel, Lookup sums a row of each and subtracts a saturation
 * term, and Apply runs Lookup on a pixel and then corrects for its alpha.
 */
#include "ReferenceColorTable.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qvxtest {

namespace {

uint8_t ClampChannel(double v)
{
    if (v >= 255.0)
        return 255;
    if (v <= 0.0)
        return 0;
    return static_cast<uint8_t>(v);
}

} // namespace

ReferenceColorTable::ReferenceColorTable(double brightness, double contrast, double saturation_, double hue)
    : saturation(saturation_)
    , builtFor{brightness, contrast, saturation_, hue}
{
    const double factor = (contrast + 1.0) / (1.0 - (255.0 / 259.0) * contrast);
    const double gain = (saturation + 1.0) * factor;
    const double offset = ((255.0 * brightness - 127.5) * factor + 127.5) * (saturation + 1.0);

    // The three weights m0, mPlus and mMinus sum to 1, so greys stay grey under the rotation; hue
    // 0 gives 1, 0, 0.
    const double theta = std::numbers::pi * hue;
    const double k = (1.0 - std::cos(theta)) / 3.0;
    const double q = std::sin(theta) / std::sqrt(3.0);
    const double m0 = std::cos(theta) + k;
    const double mPlus = k + q;
    const double mMinus = k - q;

    for (int v = 0; v < 256; ++v) {
        const auto u = static_cast<size_t>(v);
        red[u] = {gain * m0 * v + offset, gain * mPlus * v + offset, gain * mMinus * v + offset};
        green[u] = {gain * mMinus * v, gain * m0 * v, gain * mPlus * v};
        blue[u] = {gain * mPlus * v, gain * mMinus * v, gain * m0 * v};
    }
    // Has to come last, since Lookup reads the finished tables. Black yields the same offset in
    // each channel, so one byte is enough: brightness 0.5 alone gives 127.
    adjustedBlack = static_cast<int32_t>(Lookup(0) & 0xFF);
}

uint32_t ReferenceColorTable::Lookup(uint32_t rgb) const
{
    const uint32_t r = rgb & 0xFF;
    const uint32_t g = (rgb >> 8) & 0xFF;
    const uint32_t b = (rgb >> 16) & 0xFF;
    const double n = static_cast<double>(std::max({r, g, b}));
    // Balances the saturation gain for greys: at saturation 0.5 alone, grey 100 gives 150 - 50 =
    // 100.
    const double t = std::trunc(saturation * n);
    uint32_t entry = 0;
    for (size_t channel = 0; channel < 3; ++channel) {
        const double v = red[r][channel] + green[g][channel] + blue[b][channel] - t;
        entry |= static_cast<uint32_t>(ClampChannel(v)) << (8 * channel);
    }
    return entry;
}

void ReferenceColorTable::Apply(uint8_t* pixel) const
{
    const uint32_t entry = Lookup(pixel[0] | (pixel[1] << 8) | (pixel[2] << 16));
    // A fully transparent black pixel thus stays 0; with adjustedBlack 127 and alpha 128 the
    // correction is 63.
    const int32_t correction = (255 - pixel[3]) * adjustedBlack / 255;
    for (int channel = 0; channel < 3; ++channel) {
        const int32_t v = static_cast<int32_t>((entry >> (8 * channel)) & 0xFF) - correction;
        pixel[channel] = static_cast<uint8_t>(std::max(v, 0));
    }
}

bool ReferenceColorTable::IsBuiltFor(double brightness, double contrast, double saturation_, double hue) const
{
    // The comparison is exact, so pass values already clamped the way the constructor received
    // them.
    return builtFor == std::array<double, 4>{brightness, contrast, saturation_, hue};
}

} // namespace qvxtest
