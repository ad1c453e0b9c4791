// The vector colour passes, written once for the AVX2 and the AVX-512 one:
// `Ops` gives the vector types and the few operations on them that differ
// between the two instruction sets. Each pass's file instantiates the loops
// with its own Ops in an unnamed namespace, so code built for different
// instruction sets never merges.
#pragma once

#include "imaging/ColorTableAvx2.h"

#include <cstddef>
#include <cstdint>

namespace KETA {

// The constants of one table in registers, for a whole run of pixels.
template <typename Ops> struct ColorPassConstants {
    explicit ColorPassConstants(const ColorTerms& k)
        : saturation(Ops::Set(k.saturation))
        , step(Ops::Set(k.desaturationStep))
        , negative(Ops::Set(int32_t{k.saturation < 0.0 ? -1 : 0}))
        , black(Ops::Set(k.black))
    {
        for (size_t c = 0; c < 3; ++c) {
            for (size_t input = 0; input < 3; ++input)
                coefficient[c][input] = Ops::Set(k.coefficient[c][input]);
            offset[c] = Ops::Set(k.offset[c]);
            margin[c] = Ops::Set(k.margin[c]);
        }
    }

    typename Ops::Float coefficient[3][3];
    typename Ops::Float offset[3];
    typename Ops::Float margin[3];
    typename Ops::Double saturation;
    typename Ops::Int step;
    typename Ops::Int negative;
    typename Ops::Int black;
};

// One group of pixels recoloured in place; returns a bit per pixel left
// undecided (and as it was).
template <typename Ops, bool Whole, bool Corrected>
inline uint32_t RecolourGroup(const ColorPassConstants<Ops>& k, uint8_t* pixels)
{
    using Int = typename Ops::Int;
    using Float = typename Ops::Float;
    const Int v = Ops::Load(pixels);
    const Int byteMask = Ops::Set(int32_t{0xFF});
    const Int r = Ops::And(v, byteMask);
    const Int g = Ops::And(Ops::template ShiftRight<8>(v), byteMask);
    const Int b = Ops::And(Ops::template ShiftRight<16>(v), byteMask);
    const Int largest = Ops::Max(Ops::Max(r, g), b);
    // trunc(saturation * largest).
    Int desaturation;
    if constexpr (Whole) {
        const Int magnitude = Ops::template ShiftRight<16>(Ops::MultiplyLow(largest, k.step));
        desaturation = Ops::Sub(Ops::Xor(magnitude, k.negative), k.negative);
    } else {
        desaturation = Ops::TruncatedProduct(largest, k.saturation);
    }
    const Float t = Ops::ToFloat(desaturation);
    const Float input[3] = {Ops::ToFloat(r), Ops::ToFloat(g), Ops::ToFloat(b)};

    // Truncation, not the floor: the two differ only below 0, which clamps to 0 either way.
    Int channel[3];
    typename Ops::Mask agree = Ops::AllLanes();
#pragma GCC unroll 3
    for (size_t c = 0; c < 3; ++c) {
        Float sum = Ops::Sub(k.offset[c], t);
        sum = Ops::MultiplyAdd(k.coefficient[c][2], input[2], sum);
        sum = Ops::MultiplyAdd(k.coefficient[c][1], input[1], sum);
        sum = Ops::MultiplyAdd(k.coefficient[c][0], input[0], sum);
        channel[c] = Ops::Truncate(Ops::Sub(sum, k.margin[c]));
        agree = Ops::AndEqual(agree, channel[c], Ops::Truncate(Ops::Add(sum, k.margin[c])));
    }
    Int bytes = Ops::PixelBytes(channel[0], channel[1], channel[2]);
    if constexpr (Corrected) {
        // floor((255 - a) L / 255) off each colour byte, floored at 0.
        const Int inverseAlpha = Ops::Sub(byteMask, Ops::template ShiftRight<24>(v));
        const Int x = Ops::MultiplyAddPairs(inverseAlpha, k.black);
        const Int correction = Ops::template ShiftRight<8>(
            Ops::Add(Ops::Add(x, Ops::Set(int32_t{1})), Ops::template ShiftRight<8>(x)));
        bytes = Ops::SubtractBytesSaturated(bytes, Ops::ColourBytes(correction));
    }
    Ops::StoreDecided(pixels, v, bytes, agree);
    return Ops::Undecided(agree);
}

template <typename Ops, bool Whole, bool Corrected>
size_t RecolourGroups(const ColorTerms& terms, uint8_t* pixels, size_t count, uint16_t* undecided)
{
    const ColorPassConstants<Ops> k(terms);
    size_t n = 0;
    for (size_t i = 0; i + Ops::kLanes <= count; i += Ops::kLanes) {
        for (uint32_t bits = RecolourGroup<Ops, Whole, Corrected>(k, pixels + i * 4); bits != 0;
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
