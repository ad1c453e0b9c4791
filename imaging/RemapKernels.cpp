/*
 * Carries out the drawing step of an image remap in plain integer arithmetic and chooses between
 * these portable loops and the SSE4.1 and AVX2 ones. A batch or single span enters through
 * DrawSpans or DrawSpan, which read one process-wide atomic instruction set level and pass the
 * span to the matching loops. Box kernels take a path of their own, since the AVX2 loops draw only
 * bilinear and nearest samples. The weight, average and blend functions work on one pixel packed
 * as R, G, B, A from the lowest byte up. The only shared state is that level and a weight table
 * built on first use.
 */
#include "imaging/RemapKernels.h"

#include "imaging/PixelWord.h"
#include "imaging/RemapSpanLoops.h"

#include "imaging/ColorTableAvx2.h"
#include "imaging/ColorTableAvx512.h"
#include "imaging/RemapKernelsAvx2.h"
#include "imaging/RemapKernelsSse41.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

namespace KETA {

namespace {

constexpr uint32_t kLanes = 0x00FF00FF;

// Exact for every x up to 65534, which a * f + (255 - a) * b never exceeds.
inline uint32_t DivideBy255(uint32_t x)
{
    // With x = 65025 (255 * 255) this gives (65025 + 1 + 254) >> 8 = 255, and with x = 254 it
    // gives 255 >> 8 = 0.
    return (x + 1 + (x >> 8)) >> 8;
}

// The per-pixel operations of the portable loops.
struct PortableOps {
    using Taps = std::array<uint32_t, 4>;
    using RowWeights = SpanRowWeights;

    static Taps LoadTaps(const uint8_t* rowA, const uint8_t* rowB, int32_t x0, int32_t x1)
    {
        // The order T0, T1, T2, T3 is fixed: the packed weights and the heaviest index both refer
        // to taps by position.
        return {LoadPixel(rowA, x0), LoadPixel(rowA, x1), LoadPixel(rowB, x0), LoadPixel(rowB, x1)};
    }
    static uint32_t Bilinear(const Taps& taps, const RowWeights& row, int32_t wx)
    {
        // A weight can be 256, which does not fit a byte, hence the 16-bit fields.
        const uint64_t w = row.packed[wx];
        return RemapKernels::Bilinear(taps,
            {static_cast<uint32_t>(w & 0xFFFF), static_cast<uint32_t>((w >> 16) & 0xFFFF),
                static_cast<uint32_t>((w >> 32) & 0xFFFF), static_cast<uint32_t>(w >> 48)});
    }
    static uint32_t Heaviest(const Taps& taps, const RowWeights& row, int32_t wx)
    {
        return taps[row.heaviest[wx]];
    }
    static uint32_t Blend(uint32_t sample, uint32_t target) { return RemapKernels::Blend(sample, target); }
    static void BlendRun(uint8_t* to, const uint8_t* from, uint32_t count)
    {
        // Blending in place works because each pixel is loaded before its own position is stored.
        BlendRunOver(to, from, to, count);
    }
    static void BlendRunOver(uint8_t* to, const uint8_t* from, const uint8_t* under, uint32_t count)
    {
        for (uint32_t k = 0; k < count; ++k)
            StorePixel(to, k, Blend(LoadPixel(from, k), LoadPixel(under, k)));
    }
};

inline void Put(uint8_t* target, int64_t pixel, uint32_t sample, bool blend)
{
    StorePixel(target, pixel, blend ? RemapKernels::Blend(sample, LoadPixel(target, pixel)) : sample);
}

std::atomic<RemapKernels::InstructionSet>& ActiveSet()
{
    // Initialised on first use, so the processor is queried once unless a caller asks again.
    // Relaxed access suffices because no other data is published through this value.
    static std::atomic<RemapKernels::InstructionSet> set{RemapKernels::BestInstructionSet()};
    return set;
}

// For box kernels an axis entry is a half-open range: lower 4 and upper 8 average the four pixels
// 4 to 7. An empty range yields a zero sample.
void DrawBox(
    const SampleAxes& axes, const SampleSpan& span, const uint8_t* source, uint8_t* target, bool blend)
{
    const AxisTap& rows = axes.rows[span.row];
    for (uint32_t i = 0; i < span.count; ++i) {
        const AxisTap& columns = axes.columns[span.column + i];
        const uint8_t* topLeft = source + (rows.lower * axes.stride + columns.lower) * 4;
        Put(target, span.target + i,
            RemapKernels::BoxAverage(
                topLeft, axes.stride, columns.upper - columns.lower, rows.upper - rows.lower),
            blend);
    }
}

} // namespace

uint32_t RemapKernels::Bilinear(const std::array<uint32_t, 4>& taps, const std::array<uint32_t, 4>& w)
{
    // Four bytes at once: R and B, then G and A, each in a 16-bit lane; weights
    // summing to 256 keep every lane below 65536.
    uint32_t lo = 0;
    uint32_t hi = 0;
    for (size_t i = 0; i < 4; ++i) {
        lo += (taps[i] & kLanes) * w[i];
        hi += ((taps[i] >> 8) & kLanes) * w[i];
    }
    // Dividing by 256 leaves each result in the high byte of its lane. R and B must move down by
    // 8, while G and A already lie where the pixel word wants them, so hi is only masked.
    return ((lo >> 8) & kLanes) | (hi & ~kLanes);
}

uint32_t RemapKernels::BoxAverage(const uint8_t* topLeft, int64_t stride, int32_t width, int32_t height)
{
    // At most 16 x 16 pixels: 256 bytes of 255 still fit a 16-bit lane.
    const auto n = static_cast<uint32_t>(width * height);
    // Without this return an empty box would pass the power-of-two test below and shift by 32,
    // which is undefined for a 32-bit value.
    if (n == 0)
        return 0;
    uint32_t lo = 0;
    uint32_t hi = 0;
    for (int64_t row = 0; row < height; ++row) {
        for (int64_t column = 0; column < width; ++column) {
            const uint32_t v = LoadPixel(topLeft, row * stride + column);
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
        // The test looks at the pixel count, not the shape: a cut 4 x 2 block also shifts, by 3,
        // while 4 x 3 divides by 12.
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

// Both arguments must lie in 0 .. 256, or 256 - x wraps. For wx = wy = 100 the truncated weights
// are 39, 60, 60 and 95, which sum to 254. T3 is heaviest, so T0 receives the missing 2 and
// becomes 41.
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
        // At wx = wy = 128 all four weights are 64, and >= moves the choice on to T3.
        if (w[static_cast<size_t>(i)] >= w[static_cast<size_t>(m)])
            m = i;
    }
    // The diagonal partner of the heaviest takes what the truncations left.
    const auto g = static_cast<size_t>(3 - m);
    // The exact products sum to 65536, so the truncated weights never exceed 256 together and the
    // unsigned subtraction cannot wrap.
    w[g] = 256 - (w[0] + w[1] + w[2] + w[3] - w[g]);
    result.heaviest = m;
    return result;
}

const RemapKernels::WeightTable& RemapKernels::SampleWeightTable()
{
    static const auto table = [] {
        // The table takes over half a megabyte, so it is built on the heap rather than on the
        // stack.
        auto t = std::make_unique<WeightTable>();
        for (int32_t wy = 0; wy <= 256; ++wy) {
            for (int32_t wx = 0; wx <= 256; ++wx) {
                const Weights w = SampleWeights(wx, wy);
                const auto y = static_cast<size_t>(wy);
                const auto x = static_cast<size_t>(wx);
                t->packed[y][x] = uint64_t{w.w[0]} | (uint64_t{w.w[1]} << 16) | (uint64_t{w.w[2]} << 32)
                    | (uint64_t{w.w[3]} << 48);
                t->heaviest[y][x] = static_cast<uint8_t>(w.heaviest);
            }
        }
        return t;
    }();
    return *table;
}

// The levels are cumulative: AVX2 counts only if SSE4.1 is present, because the AVX2 loops hand
// leftover pixels to the SSE4.1 ones.
RemapKernels::InstructionSet RemapKernels::BestInstructionSet()
{
    if (!RemapKernelsSse41::IsSupported())
        return InstructionSet::Portable;
    if (!ColorTableAvx2::IsSupported() || !RemapKernelsAvx2::IsSupported())
        return InstructionSet::Sse41;
    return ColorTableAvx512::IsSupported() ? InstructionSet::Avx512 : InstructionSet::Avx2;
}

void RemapKernels::UseInstructionSet(InstructionSet set)
{
    // Never more than the processor has.
    set = std::min(set, BestInstructionSet());
    ActiveSet().store(set, std::memory_order_relaxed);
}

RemapKernels::InstructionSet RemapKernels::ActiveInstructionSet()
{
    return ActiveSet().load(std::memory_order_relaxed);
}

// Colours are not premultiplied, and the target's alpha does not affect them. With sample alpha
// 128, a colour of 200 over 100 gives 38300 / 255 = 150, and a target alpha of 64 becomes 255 - 95
// = 160. Sample alpha 0 leaves the target unchanged.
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

void RemapKernels::CopySpan(
    const uint8_t* samples, uint8_t* target, uint32_t first, uint32_t count, bool blend)
{
    // Widening before the multiplication keeps the byte offset from wrapping at 32 bits.
    const uint8_t* from = samples + static_cast<size_t>(first) * 4;
    uint8_t* to = target + static_cast<size_t>(first) * 4;
    if (blend)
        BlendRun(to, from, to, count);
    else
        std::memcpy(to, from, static_cast<size_t>(count) * 4);
}

void RemapKernels::BlendSpanOver(
    const uint8_t* samples, const uint8_t* under, uint8_t* target, uint32_t first, uint32_t count)
{
    const size_t at = static_cast<size_t>(first) * 4;
    // Only samples and target are advanced by first; under must already point at the span's first
    // pixel.
    BlendRun(target + at, samples + at, under, count);
}

void RemapKernels::BlendRun(uint8_t* to, const uint8_t* from, const uint8_t* under, uint32_t count)
{
    const InstructionSet set = ActiveSet().load(std::memory_order_relaxed);
    // Blending has no separate AVX-512 loop, so that level uses the AVX2 one too.
    if (set >= InstructionSet::Avx2)
        RemapKernelsAvx2::BlendRun(to, from, under, count);
    else if (set == InstructionSet::Sse41)
        RemapKernelsSse41::BlendRun(to, from, under, count);
    else
        PortableOps::BlendRunOver(to, from, under, count);
}

void RemapKernels::DrawSpans(const SampleAxes& axes, const SampleSpan* spans, size_t count,
    const uint8_t* source, uint8_t* target, int32_t kernel, bool blend)
{
    if (kernel == kNothing)
        return;
    // The whole batch is passed on at once so that neighbouring spans with the same taps can be
    // drawn together, which a call per span would prevent.
    if (ActiveSet().load(std::memory_order_relaxed) >= InstructionSet::Avx2 && !IsBoxKernel(kernel)) {
        RemapKernelsAvx2::DrawSpans(axes, spans, count, source, target, kernel == kBilinear, blend);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        DrawSpan(axes, spans[i], source, target, kernel, blend);
}

void RemapKernels::DrawSpan(const SampleAxes& axes, const SampleSpan& span, const uint8_t* source,
    uint8_t* target, int32_t kernel, bool blend)
{
    if (kernel == kNothing || span.count == 0)
        return;
    const InstructionSet set = ActiveSet().load(std::memory_order_relaxed);
    if (set >= InstructionSet::Avx2 && !IsBoxKernel(kernel)) {
        RemapKernelsAvx2::DrawSpans(axes, &span, 1, source, target, kernel == kBilinear, blend);
        return;
    }
    const bool sse41 = set >= InstructionSet::Sse41;
    if (IsBoxKernel(kernel)) {
        // The SSE4.1 box loop has no blend parameter, so blended boxes take the portable path at
        // every level.
        if (sse41 && !blend)
            RemapKernelsSse41::DrawBoxSpan(axes, span, source, target);
        else
            DrawBox(axes, span, source, target, blend);
        return;
    }
    const bool bilinear = kernel == kBilinear;
    if (sse41) {
        RemapKernelsSse41::DrawSpan(axes, span, source, target, bilinear, blend);
        return;
    }
    if (axes.transposed)
        DrawTransposedSpan<PortableOps>(axes, span, source, target, bilinear, blend);
    else
        DrawStraightSpan<PortableOps>(axes, span, source, target, bilinear, blend);
}

} // namespace KETA
