// The AVX2 inner loops of the remap kernels: bilinear and nearest samples of
// eight pixels at a time, their weights computed in the lanes with the same
// integer arithmetic as RemapKernels::SampleWeights, and blending of eight
// pixels at a time. Compiled for AVX2 alone; called only where the processor
// has it. What they do not cover they leave to the SSE4.1 loops.
#pragma once

#include "imaging/SampleSpan.h"

#include <cstddef>
#include <cstdint>

namespace KETA {

class RemapKernelsAvx2 {
public:
    static bool IsSupported();
    // As RemapKernels::DrawSpan for `count` spans of one layer, for the
    // bilinear and nearest kernels. Two spans in a row over the same columns
    // whose rows take the same source rows share their taps.
    static void DrawSpans(const SampleAxes& axes, const SampleSpan* spans, size_t count,
        const uint8_t* source, uint8_t* target, bool bilinear, bool blend);
    // `count` pixels of `from` blended over those of `under`, into `to`
    // (which may be `under`).
    static void BlendRun(uint8_t* to, const uint8_t* from, const uint8_t* under, uint32_t count);
};

} // namespace KETA
