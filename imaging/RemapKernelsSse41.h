// The SSE4.1 inner loops of the remap kernels: the same samples and blends as
// the portable loops of RemapKernels, two to eight bytes of arithmetic per
// instruction. Compiled for SSE4.1 alone; called only where the processor has it.
#pragma once

#include "imaging/RemapKernels.h"

namespace KETA {

class RemapKernelsSse41 {
public:
    static bool IsSupported();
    // As RemapKernels::DrawSpan, for the bilinear and nearest kernels.
    static void DrawSpan(const SampleAxes& axes, const SampleSpan& span, const uint8_t* source,
        uint8_t* target, bool bilinear, bool blend);
    // `count` pixels of `from` blended over those of `under`, into `to`
    // (which may be `under`).
    static void BlendRun(uint8_t* to, const uint8_t* from, const uint8_t* under, uint32_t count);
    // As RemapKernels::DrawSpan, for the box kernels (never blended).
    static void DrawBoxSpan(
        const SampleAxes& axes, const SampleSpan& span, const uint8_t* source, uint8_t* target);
};

} // namespace KETA
