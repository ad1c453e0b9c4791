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
        : exactOffset(Ops::Set(k.exactOffset))
        , saturation(Ops::Set(k.saturation))
        , step(Ops::Set(k.desaturationStep))
        , negative(Ops::Set(int32_t{k.saturation < 0.0 ? -1 : 0}))
        , black(Ops::Set(k.black))
    {
        for (size_t c = 0; c < 3; ++c) {
            for (size_t input = 0; input < 3; ++input) {
                coefficient[c][input] = Ops::Set(k.coefficient[c][input]);
                exactCoefficient[c][input] = Ops::Set(k.exactCoefficient[c][input]);
            }
            offset[c] = Ops::Set(k.offset[c]);
            margin[c] = Ops::Set(k.margin[c]);
        }
    }

    typename Ops::Float coefficient[3][3];
    typename Ops::Float offset[3];
    typename Ops::Float margin[3];
    typename Ops::Double exactCoefficient[3][3];
    typename Ops::Double exactOffset;
    typename Ops::Double saturation;
    typename Ops::Int step;
    typename Ops::Int negative;
    typename Ops::Int black;
};

// The channels of a group and what follows from them alone.
template <typename Ops> struct ColorPassInputs {
    ColorPassInputs(const ColorPassConstants<Ops>& k, const uint8_t* pixels, bool whole)
        : v(Ops::Load(pixels))
    {
        const typename Ops::Int byteMask = Ops::Set(int32_t{0xFF});
        channel[0] = Ops::And(v, byteMask);
        channel[1] = Ops::And(Ops::template ShiftRight<8>(v), byteMask);
        channel[2] = Ops::And(Ops::template ShiftRight<16>(v), byteMask);
        const typename Ops::Int largest = Ops::Max(Ops::Max(channel[0], channel[1]), channel[2]);
        // trunc(saturation * largest), in doubles as the terms define it unless
        // a multiply and a shift give every value.
        if (whole) {
            const typename Ops::Int magnitude
                = Ops::template ShiftRight<16>(Ops::MultiplyLow(largest, k.step));
            desaturation = Ops::Sub(Ops::Xor(magnitude, k.negative), k.negative);
        } else {
            const auto halves = Ops::Halves(largest);
            desaturation = Ops::TruncateHalves(
                Ops::Multiply(halves.low, k.saturation), Ops::Multiply(halves.high, k.saturation));
        }
    }

    typename Ops::Int v;
    typename Ops::Int channel[3];
    typename Ops::Int desaturation;
};

// The three channels, clamped to bytes, as pixels; with the alpha correction
// floor((255 - a) L / 255) off each colour byte, floored at 0.
template <typename Ops, bool Corrected>
inline typename Ops::Int CorrectedBytes(
    const ColorPassConstants<Ops>& k, typename Ops::Int v, const typename Ops::Int* channel)
{
    const typename Ops::Int bytes = Ops::PixelBytes(channel[0], channel[1], channel[2]);
    if constexpr (!Corrected) {
        return bytes;
    } else {
        const typename Ops::Int inverseAlpha
            = Ops::Sub(Ops::Set(int32_t{0xFF}), Ops::template ShiftRight<24>(v));
        const typename Ops::Int x = Ops::MultiplyAddPairs(inverseAlpha, k.black);
        const typename Ops::Int correction = Ops::template ShiftRight<8>(
            Ops::Add(Ops::Add(x, Ops::Set(int32_t{1})), Ops::template ShiftRight<8>(x)));
        return Ops::SubtractBytesSaturated(bytes, Ops::ColourBytes(correction));
    }
}

// A group whose float sums left a pixel undecided, recoloured from the sums
// of doubles in the order the terms define them: the exact table entries.
template <typename Ops, bool Whole, bool Corrected>
[[gnu::noinline]] void RecolourGroupExactly(const ColorPassConstants<Ops>& k, uint8_t* pixels)
{
    using Double = typename Ops::Double;
    const ColorPassInputs<Ops> in(k, pixels, Whole);
    const typename Ops::Doubles r = Ops::Halves(in.channel[0]);
    const typename Ops::Doubles g = Ops::Halves(in.channel[1]);
    const typename Ops::Doubles b = Ops::Halves(in.channel[2]);
    const typename Ops::Doubles t = Ops::Halves(in.desaturation);
    auto exact = [&k](size_t c, Double red, Double green, Double blue, Double desaturation) {
        Double sum = Ops::Add(Ops::Multiply(k.exactCoefficient[c][0], red), k.exactOffset);
        sum = Ops::Add(sum, Ops::Multiply(k.exactCoefficient[c][1], green));
        sum = Ops::Add(sum, Ops::Multiply(k.exactCoefficient[c][2], blue));
        sum = Ops::Sub(sum, desaturation);
        return Ops::Min(Ops::Max(sum, Ops::Set(0.0)), Ops::Set(255.0));
    };
    typename Ops::Int channel[3];
    for (size_t c = 0; c < 3; ++c)
        channel[c] = Ops::TruncateHalves(
            exact(c, r.low, g.low, b.low, t.low), exact(c, r.high, g.high, b.high, t.high));
    Ops::StoreDecided(pixels, in.v, CorrectedBytes<Ops, Corrected>(k, in.v, channel), Ops::AllLanes());
}

// One group of pixels recoloured in place.
template <typename Ops, bool Whole, bool Corrected>
inline void RecolourGroup(const ColorPassConstants<Ops>& k, uint8_t* pixels)
{
    using Float = typename Ops::Float;
    const ColorPassInputs<Ops> in(k, pixels, Whole);
    const Float t = Ops::ToFloat(in.desaturation);
    const Float input[3]
        = {Ops::ToFloat(in.channel[0]), Ops::ToFloat(in.channel[1]), Ops::ToFloat(in.channel[2])};

    // Truncation, not the floor: the two differ only below 0, which clamps to 0 either way.
    typename Ops::Int channel[3];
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
    if (!Ops::All(agree)) {
        RecolourGroupExactly<Ops, Whole, Corrected>(k, pixels);
        return;
    }
    Ops::StoreDecided(pixels, in.v, CorrectedBytes<Ops, Corrected>(k, in.v, channel), agree);
}

template <typename Ops, bool Whole, bool Corrected>
void RecolourGroups(const ColorTerms& terms, uint8_t* pixels, size_t count)
{
    const ColorPassConstants<Ops> k(terms);
    for (size_t i = 0; i + Ops::kLanes <= count; i += Ops::kLanes)
        RecolourGroup<Ops, Whole, Corrected>(k, pixels + i * 4);
}

template <typename Ops> void RecolourGroups(const ColorTerms& terms, uint8_t* pixels, size_t count)
{
    // A black adjusted to 0 leaves nothing to correct.
    if (terms.black == 0) {
        if (terms.wholeDesaturation)
            RecolourGroups<Ops, true, false>(terms, pixels, count);
        else
            RecolourGroups<Ops, false, false>(terms, pixels, count);
    } else if (terms.wholeDesaturation) {
        RecolourGroups<Ops, true, true>(terms, pixels, count);
    } else {
        RecolourGroups<Ops, false, true>(terms, pixels, count);
    }
}

} // namespace KETA
