// The colour pass for AVX-512: the sums of the AVX2 pass, sixteen pixels at
// a time. Compiled for AVX-512 alone; called only where the processor has it.
#pragma once

#include "imaging/ColorTableAvx2.h"

#include <cstddef>
#include <cstdint>

namespace KETA {

class ColorTableAvx512 {
public:
    static bool IsSupported();
    // As ColorTableAvx2::Recolour, for the whole groups of sixteen.
    static void Recolour(const ColorTerms& terms, uint8_t* pixels, size_t count);
};

} // namespace KETA
