#include "imaging/RemapKernels.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace KETA {

namespace {

constexpr uint32_t kLanes = 0x00FF00FF;
constexpr int32_t kBilinear = 1;
constexpr int32_t kNothing = 2;

inline uint32_t Load(const uint8_t* data, int64_t pixel)
{
    uint32_t v;
    std::memcpy(&v, data + pixel * 4, 4);
    return v;
}

inline void Store(uint8_t* data, int64_t pixel, uint32_t v)
{
    std::memcpy(data + pixel * 4, &v, 4);
}

// Exact for every x up to 65534, which a * f + (255 - a) * b never exceeds.
inline uint32_t DivideBy255(uint32_t x)
{
    return (x + 1 + (x >> 8)) >> 8;
}

// Four bytes at once: R and B, then G and A, each in a 16-bit lane; weights
// summing to 256 keep every lane below 65536.
inline uint32_t Bilinear(const std::array<uint32_t, 4>& taps, const std::array<uint32_t, 4>& w)
{
    uint32_t lo = 0;
    uint32_t hi = 0;
    for (size_t i = 0; i < 4; ++i) {
        lo += (taps[i] & kLanes) * w[i];
        hi += ((taps[i] >> 8) & kLanes) * w[i];
    }
    return ((lo >> 8) & kLanes) | (hi & ~kLanes);
}

inline bool IsBoxKernel(int32_t kernel)
{
    return kernel >= 3 && kernel <= 6;
}

// A block of at most 16 x 16 pixels: 256 bytes of 255 still fit a 16-bit lane.
uint32_t BoxAverage(const uint8_t* source, int64_t stride, const AxisTap& columns, const AxisTap& rows)
{
    const auto n = static_cast<uint32_t>((columns.upper - columns.lower) * (rows.upper - rows.lower));
    if (n == 0)
        return 0;
    uint32_t lo = 0;
    uint32_t hi = 0;
    for (int64_t row = rows.lower; row < rows.upper; ++row) {
        for (int64_t column = columns.lower; column < columns.upper; ++column) {
            const uint32_t v = Load(source, row * stride + column);
            lo += v & kLanes;
            hi += (v >> 8) & kLanes;
        }
    }
    uint32_t r = lo & 0xFFFF;
    uint32_t g = hi & 0xFFFF;
    uint32_t b = lo >> 16;
    uint32_t a = hi >> 16;
    // Whole blocks are f x f: a shift. Only blocks cut by the source's edge divide.
    if ((n & (n - 1)) == 0) {
        const int shift = std::countr_zero(n);
        r >>= shift;
        g >>= shift;
        b >>= shift;
        a >>= shift;
    } else {
        r /= n;
        g /= n;
        b /= n;
        a /= n;
    }
    return r | (g << 8) | (b << 16) | (a << 24);
}

// The sample of one output pixel from its four taps.
inline uint32_t Sample(const std::array<uint32_t, 4>& taps, int32_t wx, int32_t wy, bool bilinear)
{
    const RemapKernels::Weights w = RemapKernels::SampleWeights(wx, wy);
    return bilinear ? Bilinear(taps, w.w) : taps[static_cast<size_t>(w.heaviest)];
}

inline void Put(uint8_t* target, int64_t pixel, uint32_t sample, bool blend)
{
    Store(target, pixel, blend ? RemapKernels::Blend(sample, Load(target, pixel)) : sample);
}

void DrawStraight(const SampleAxes& axes, const SampleSpan& span, const uint8_t* source, uint8_t* target,
    bool bilinear, bool blend)
{
    const AxisTap& rowTap = axes.rows[span.row];
    const uint8_t* rowA = source + rowTap.lower * axes.stride * 4;
    const uint8_t* rowB = source + rowTap.upper * axes.stride * 4;
    const bool wholeRow = IsWholeTap(rowTap);
    for (uint32_t i = 0; i < span.count;) {
        const size_t column = span.column + i;
        const int64_t pixel = span.target + i;
        if (wholeRow && axes.copyRun[column] > 0) {
            // The whole weight on one source pixel per output pixel, consecutively.
            const auto run = std::min<uint32_t>(static_cast<uint32_t>(axes.copyRun[column]), span.count - i);
            const uint8_t* from = rowA + static_cast<int64_t>(axes.columns[column].lower) * 4;
            if (!blend) {
                std::memcpy(target + pixel * 4, from, static_cast<size_t>(run) * 4);
            } else {
                for (uint32_t k = 0; k < run; ++k)
                    Store(target, pixel + k, RemapKernels::Blend(Load(from, k), Load(target, pixel + k)));
            }
            i += run;
            continue;
        }
        const AxisTap& c = axes.columns[column];
        const std::array<uint32_t, 4> taps{
            Load(rowA, c.lower), Load(rowA, c.upper), Load(rowB, c.lower), Load(rowB, c.upper)};
        Put(target, pixel, Sample(taps, c.weight, rowTap.weight, bilinear), blend);
        ++i;
    }
}

void DrawTransposed(const SampleAxes& axes, const SampleSpan& span, const uint8_t* source, uint8_t* target,
    bool bilinear, bool blend)
{
    // The row's tap is a source column pair; each output column's a source row pair.
    const AxisTap& columnTap = axes.rows[span.row];
    for (uint32_t i = 0; i < span.count; ++i) {
        const AxisTap& r = axes.columns[span.column + i];
        const uint8_t* rowA = source + r.lower * axes.stride * 4;
        const uint8_t* rowB = source + r.upper * axes.stride * 4;
        const std::array<uint32_t, 4> taps{Load(rowA, columnTap.lower), Load(rowA, columnTap.upper),
            Load(rowB, columnTap.lower), Load(rowB, columnTap.upper)};
        Put(target, span.target + i, Sample(taps, columnTap.weight, r.weight, bilinear), blend);
    }
}

void DrawBox(
    const SampleAxes& axes, const SampleSpan& span, const uint8_t* source, uint8_t* target, bool blend)
{
    const AxisTap& rows = axes.rows[span.row];
    for (uint32_t i = 0; i < span.count; ++i)
        Put(target, span.target + i, BoxAverage(source, axes.stride, axes.columns[span.column + i], rows),
            blend);
}

} // namespace

RemapKernels::Weights RemapKernels::SampleWeights(int32_t wx, int32_t wy)
{
    const auto x = static_cast<uint32_t>(wx);
    const auto y = static_cast<uint32_t>(wy);
    Weights result;
    std::array<uint32_t, 4>& w = result.w;
    w = {x * y / 256, (256 - x) * y / 256, x * (256 - y) / 256, (256 - x) * (256 - y) / 256};
    // Later taps win ties.
    int32_t m = 0;
    for (int32_t i = 1; i < 4; ++i) {
        if (w[static_cast<size_t>(i)] >= w[static_cast<size_t>(m)])
            m = i;
    }
    // The diagonal partner of the heaviest takes what the truncations left.
    const auto g = static_cast<size_t>(3 - m);
    w[g] = 256 - (w[0] + w[1] + w[2] + w[3] - w[g]);
    result.heaviest = m;
    return result;
}

uint32_t RemapKernels::Blend(uint32_t sample, uint32_t target)
{
    const uint32_t a = sample >> 24;
    uint32_t out = (255 - DivideBy255((255 - a) * (255 - (target >> 24)))) << 24;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t f = (sample >> shift) & 0xFF;
        const uint32_t b = (target >> shift) & 0xFF;
        out |= DivideBy255(a * f + (255 - a) * b) << shift;
    }
    return out;
}

void RemapKernels::DrawSpan(const SampleAxes& axes, const SampleSpan& span, const uint8_t* source,
    uint8_t* target, int32_t kernel, bool blend)
{
    if (kernel == kNothing || span.count == 0)
        return;
    if (IsBoxKernel(kernel)) {
        DrawBox(axes, span, source, target, blend);
        return;
    }
    const bool bilinear = kernel == kBilinear;
    if (axes.transposed)
        DrawTransposed(axes, span, source, target, bilinear, blend);
    else
        DrawStraight(axes, span, source, target, bilinear, blend);
}

} // namespace KETA
