// The loop of the vector colour passes, shared by the AVX2 and the AVX-512
// one: `Vectors` gives the vector types and a broadcast of each constant;
// `Ops` adds the recolouring of one group of `Ops::kLanes` pixels, with the
// constants `Ops::Constants`. Each pass's file
// instantiates it with its own Ops in an unnamed namespace, so code built for
// different instruction sets never merges.
#pragma once

#include "imaging/ColorTableAvx2.h"

#include <cstddef>
#include <cstdint>

namespace KETA {

// The constants of one table in registers, for a whole run of pixels.
template <typename Vectors> struct ColorPassConstants {
    explicit ColorPassConstants(const ColorTerms& k)
        : saturation(Vectors::Set(k.saturation))
        , step(Vectors::Set(k.desaturationStep))
        , negative(Vectors::Set(int32_t{k.saturation < 0.0 ? -1 : 0}))
        , black(Vectors::Set(k.black))
    {
        for (size_t c = 0; c < 3; ++c) {
            for (size_t input = 0; input < 3; ++input)
                coefficient[c][input] = Vectors::Set(k.coefficient[c][input]);
            offset[c] = Vectors::Set(k.offset[c]);
            margin[c] = Vectors::Set(k.margin[c]);
        }
    }

    typename Vectors::Float coefficient[3][3];
    typename Vectors::Float offset[3];
    typename Vectors::Float margin[3];
    typename Vectors::Double saturation;
    typename Vectors::Int step;
    typename Vectors::Int negative;
    typename Vectors::Int black;
};

template <typename Ops, bool Whole, bool Corrected>
size_t RecolourGroups(const ColorTerms& terms, uint8_t* pixels, size_t count, uint16_t* undecided)
{
    const typename Ops::Constants k(terms);
    size_t n = 0;
    for (size_t i = 0; i + Ops::kLanes <= count; i += Ops::kLanes) {
        for (uint32_t bits = Ops::template Recolour<Whole, Corrected>(k, pixels + i * 4); bits != 0;
             bits &= bits - 1)
            undecided[n++] = static_cast<uint16_t>(i + static_cast<size_t>(__builtin_ctz(bits)));
    }
    return n;
}

template <typename Ops>
size_t RecolourGroups(const ColorTerms& terms, uint8_t* pixels, size_t count, uint16_t* undecided)
{
    // A black adjusted to 0 leaves nothing to correct.
    if (terms.black == 0) {
        return terms.wholeDesaturation ? RecolourGroups<Ops, true, false>(terms, pixels, count, undecided)
                                       : RecolourGroups<Ops, false, false>(terms, pixels, count, undecided);
    }
    return terms.wholeDesaturation ? RecolourGroups<Ops, true, true>(terms, pixels, count, undecided)
                                   : RecolourGroups<Ops, false, true>(terms, pixels, count, undecided);
}

} // namespace KETA
