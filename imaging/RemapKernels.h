// The inner loops of a remap engine over spans: bilinear, nearest and box
// samples written or alpha-blended into their target, with the integer
// arithmetic of the per-pixel entries (weights summing to 256, truncation,
// floor division by 255). Stateless; shared by every engine.
#pragma once

#include "imaging/SampleSpan.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace KETA {

class RemapKernels {
public:
    // Kernel codes: nearest, bilinear, nothing drawn, and the box averages of
    // sample lists of kinds 1 to 4; any other code draws nearest.
    static constexpr int32_t kNearest = 0;
    static constexpr int32_t kBilinear = 1;
    static constexpr int32_t kNothing = 2;
    static constexpr int32_t kFirstBox = 3;
    static constexpr int32_t kLastBox = 6;
    static constexpr bool IsBoxKernel(int32_t kernel) { return kernel >= kFirstBox && kernel <= kLastBox; }

    // The four weights (taps T0 (x0, y0), T1 (x1, y0), T2 (x0, y1), T3 (x1, y1))
    // of a bilinear sample whose lower taps carry wx and wy, summing to 256,
    // and the heaviest tap, which the nearest-pixel kernel takes.
    struct Weights {
        std::array<uint32_t, 4> w{};
        int32_t heaviest = 0;
    };
    static Weights SampleWeights(int32_t wx, int32_t wy);
    // The same for every pair of weights 0 .. 256, built once: the weights
    // packed as four 16-bit lanes (T0 lowest), and the heaviest taps.
    struct WeightTable {
        std::array<std::array<uint64_t, 257>, 257> packed{}; // [wy][wx]
        std::array<std::array<uint8_t, 257>, 257> heaviest{};
    };
    static const WeightTable& SampleWeightTable();

    // Which inner loops draw: the portable ones, SSE4.1, AVX2 (with SSE4.1
    // for what it leaves), or AVX2 with the AVX-512 colour pass; by default
    // the best the processor has.
    enum class InstructionSet { Portable, Sse41, Avx2, Avx512 };
    static void UseInstructionSet(InstructionSet set);
    static InstructionSet BestInstructionSet();
    static InstructionSet ActiveInstructionSet();

    // Each byte: the four taps' bytes times their weights (summing to 256),
    // summed, over 256, truncated.
    static uint32_t Bilinear(const std::array<uint32_t, 4>& taps, const std::array<uint32_t, 4>& weights);
    // Each byte averaged over `width` x `height` pixels (at most 16 x 16) from
    // `topLeft`, rows `stride` pixels apart, truncated.
    static uint32_t BoxAverage(const uint8_t* topLeft, int64_t stride, int32_t width, int32_t height);

    // floor((a * f + (255 - a) * b) / 255) for each colour byte, and the alpha
    // union 255 - floor((255 - a) * (255 - b') / 255), a the sample's alpha.
    static uint32_t Blend(uint32_t sample, uint32_t target);

    // One span of a layer drawn with `kernel` (0 nearest, 1 bilinear, 2
    // nothing, 3 to 6 box average; others nearest), written or blended.
    static void DrawSpan(const SampleAxes& axes, const SampleSpan& span, const uint8_t* source,
        uint8_t* target, int32_t kernel, bool blend);
    // `count` spans of one layer in a row, as DrawSpan draws each; spans over
    // the same columns and source rows may share their taps.
    static void DrawSpans(const SampleAxes& axes, const SampleSpan* spans, size_t count,
        const uint8_t* source, uint8_t* target, int32_t kernel, bool blend);
    // Pixels first .. first + count - 1 of `samples` written or blended into
    // the same pixels of `target`.
    static void CopySpan(const uint8_t* samples, uint8_t* target, uint32_t first, uint32_t count, bool blend);
    // The same pixels of `samples` blended over the `count` pixels at `under`
    // into `target`: a layer copied and another blended over it, in one pass.
    static void BlendSpanOver(
        const uint8_t* samples, const uint8_t* under, uint8_t* target, uint32_t first, uint32_t count);
    // `count` pixels of `from` blended over those of `under`, into `to` (which may be `under`).
    static void BlendRun(uint8_t* to, const uint8_t* from, const uint8_t* under, uint32_t count);
};

} // namespace KETA
