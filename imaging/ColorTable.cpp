/*
 * Turns four picture settings into per-value tables of fixed-point terms and recolours RGBA pixels
 * in place with them. Build fills the tables, then the margins, and only then what is read back
 * through Lookup: the alpha correction and the constants of the vector passes. Apply starts with
 * the pass of the active instruction set and hands the remaining pixels to narrower code. Each
 * path takes its fast sum a margin too low and a margin too high; where the two ends give
 * different bytes, a sum of doubles in one fixed order decides.
 */
#include "imaging/ColorTable.h"

#include "imaging/ColorTableAvx512.h"
#include "imaging/RemapKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KETA {

namespace {

// Compares before converting, since a double outside the range of uint32_t has no defined
// conversion. In between, the fraction is dropped: 254.9 gives 254.
uint32_t ClampToByte(double v)
{
    if (v >= 255.0)
        return 255;
    if (v <= 0.0)
        return 0;
    return static_cast<uint32_t>(v);
}

// Rounding each of three terms to 2^-12 moves their sum by at most 1.5 units;
// the doubles' own rounding adds far less than half a unit more.
constexpr int32_t kInexactMargin = 2;

} // namespace

ColorTable::ColorTable(double brightness_, double contrast_, double saturation_, double hue_)
    : brightness(brightness_)
    , contrast(contrast_)
    , saturation(saturation_)
    , hue(hue_)
{
    Build();
}

bool ColorTable::IsBuiltFor(double b, double c, double s, double h) const
{
    // Exact comparison is enough: the settings are stored as they were passed in, never
    // recomputed.
    return b == brightness && c == contrast && s == saturation && h == hue;
}

void ColorTable::Build()
{
    // Contrast 0 gives 1 and contrast -1 gives 0. At contrast 1 the divisor is still 4/259, so the
    // factor peaks at 129.5 and nothing divides by zero within the permitted range.
    const double factor = (contrast + 1.0) / (1.0 - (255.0 / 259.0) * contrast);
    const double gain = (saturation + 1.0) * factor;
    offset = ((255.0 * brightness - 127.5) * factor + 127.5) * (saturation + 1.0);
    // Hue turns the colour about the grey axis; every row of the matrix sums to 1.
    const double theta = std::numbers::pi * hue;
    // With hue 2/3 the angle is 120 degrees, k and q are both 1/2, and m0, mPlus, mMinus become 0,
    // 1, 0: red input goes wholly to the green channel. Hue 0 gives 1, 0, 0, which leaves the
    // channels unmixed.
    const double k = (1.0 - std::cos(theta)) / 3.0;
    const double q = std::sin(theta) / std::sqrt(3.0);
    const double m0 = std::cos(theta) + k;
    const double mPlus = k + q;
    const double mMinus = k - q;
    coefficient = {{
        {gain * m0, gain * mPlus, gain * mMinus}, // red input
        {gain * mMinus, gain * m0, gain * mPlus}, // green input
        {gain * mPlus, gain * mMinus, gain * m0}, // blue input
    }};

    constexpr double kScale = 1 << kFractionBits;
    std::array<bool, 3> exact{true, true, true};
    std::array<std::array<Lanes, 256>*, 3> tables{&red, &green, &blue};
    for (size_t input = 0; input < 3; ++input) {
        for (int v = 0; v < 256; ++v) {
            for (size_t channel = 0; channel < 3; ++channel) {
                double term = coefficient[input][channel] * v;
                if (input == 0)
                    term += offset;
                // The scaled terms fit an int32 even at the extremes. Contrast 1, saturation 1 and
                // brightness -1 give an offset of -98812.5, about -405 million once scaled, and
                // each product adds at most 259 * 255 * 4096, about 271 million.
                const double scaled = term * kScale;
                // One term that is not a whole multiple of 2^-12 costs the channel its exactness
                // for good, because any sum may include that term.
                exact[channel] = exact[channel] && scaled == std::round(scaled);
                (*tables[input])[static_cast<size_t>(v)][channel]
                    = static_cast<int32_t>(std::llround(scaled));
            }
        }
    }
    for (int v = 0; v < 256; ++v) {
        // Truncated before scaling, so this term is always whole and adds no rounding error to the
        // margin. Saturation -0.5 at value 255 gives -127, which the later subtraction turns into
        // a gain.
        const auto t = static_cast<int32_t>(std::trunc(saturation * v)) * (1 << kFractionBits);
        desaturation[static_cast<size_t>(v)] = {t, t, t, 0};
    }
    for (size_t channel = 0; channel < 3; ++channel)
        margin[channel] = exact[channel] ? 0 : kInexactMargin;

    // Lookup reads the tables and the margins, so both must be complete here. Black has no input
    // but the offset, which makes its three channels equal, and one byte stands for all of them.
    const uint32_t black = Lookup(0) & 0xFF;
    // With an adjusted black of 30, alpha 128 gives 127 * 30 / 255 = 14, and alpha 255 gives 0, so
    // opaque pixels are not corrected.
    for (uint32_t a = 0; a < 256; ++a)
        alphaCorrection[a] = static_cast<uint8_t>((255 - a) * black / 255);
    BuildTerms();
}

void ColorTable::BuildTerms()
{
    terms.saturation = saturation;
    terms.black = static_cast<int32_t>(Lookup(0) & 0xFF);
    // trunc(s n) as a multiply and a shift, where one step gives every value.
    const double magnitude = std::abs(saturation);
    terms.wholeDesaturation = false;
    // The step is rounded up because a step that is too small misses whole results: for saturation
    // 0.1, 6553 * 10 >> 16 is 0, while 6554 * 10 >> 16 is 1. The second candidate differs from the
    // first only when the scaled saturation is already whole.
    for (const double candidate : {std::ceil(magnitude * 65536.0), std::floor(magnitude * 65536.0) + 1.0}) {
        const auto step = static_cast<int32_t>(candidate);
        bool exact = true;
        for (int32_t n = 0; n < 256 && exact; ++n) {
            const int32_t t = (n * step) >> 16;
            // The shift works on the magnitude and the sign is applied afterwards, since shifting
            // a negative product would round away from zero where trunc rounds towards it.
            exact = (saturation < 0.0 ? -t : t) == static_cast<int32_t>(std::trunc(saturation * n));
        }
        if (exact) {
            terms.wholeDesaturation = true;
            terms.desaturationStep = step;
            break;
        }
    }
    terms.exactOffset = offset;
    constexpr double kUnit = 1.0 / (1 << kFractionBits);
    for (size_t channel = 0; channel < 3; ++channel) {
        // Every term, partial sum and the sum are at most `largest` in size.
        double largest = std::abs(offset) + 255.0;
        bool exact = offset == std::round(offset / kUnit) * kUnit;
        for (size_t input = 0; input < 3; ++input) {
            const double c = coefficient[input][channel];
            terms.coefficient[channel][input] = static_cast<float>(c);
            terms.exactCoefficient[channel][input] = c;
            largest += std::abs(c) * 255.0;
            exact = exact && c == std::round(c / kUnit) * kUnit;
        }
        terms.offset[channel] = static_cast<float>(offset);
        // Multiples of 2^-12 below 2^12 in size are floats, and so are their
        // sums. Otherwise each of the constants, the three multiply-adds, the
        // offset's subtraction and the margin's own addition rounds by at
        // most 2^-24 of `largest`: eight such, and room for the doubles' own
        // rounding.
        exact = exact && largest < 4096.0;
        // A `largest` of 1000 gives a margin of about 0.0005, so few sums lie close enough to a
        // whole number to need the doubles.
        terms.margin[channel] = exact ? 0.0F : static_cast<float>(std::ldexp(8.0 * largest, -24) + 0x1p-20);
    }
}

uint32_t ColorTable::ExactChannel(uint32_t r, uint32_t g, uint32_t b, int channel) const
{
    const auto c = static_cast<size_t>(channel);
    // Adding the same doubles in another order can round differently and change the byte at a
    // whole number. RecolourGroupExactly adds in this order too, and the two must stay in step.
    const double t = std::trunc(saturation * std::max({r, g, b}));
    // The order of the sum is part of the result.
    return ClampToByte(coefficient[0][c] * r + offset + coefficient[1][c] * g + coefficient[2][c] * b - t);
}

uint32_t ColorTable::Lookup(uint32_t rgb) const
{
    const uint32_t r = rgb & 0xFF;
    const uint32_t g = (rgb >> 8) & 0xFF;
    const uint32_t b = (rgb >> 16) & 0xFF;
    const Lanes& t = desaturation[std::max({r, g, b})];
    uint32_t entry = 0;
    for (int channel = 0; channel < 3; ++channel) {
        const auto c = static_cast<size_t>(channel);
        const int32_t sum = red[r][c] + green[g][c] + blue[b][c] - t[c];
        auto byteOf = [](int32_t v) { return static_cast<uint32_t>(std::clamp(v >> kFractionBits, 0, 255)); };
        const uint32_t low = byteOf(sum - margin[c]);
        // A sum of 4097 with margin 2 has ends 4095 and 4099, which shift down to 0 and 1, so the
        // doubles decide. Ends beyond the same limit clamp to one byte and need no second sum.
        const uint32_t value = low == byteOf(sum + margin[c]) ? low : ExactChannel(r, g, b, channel);
        entry |= value << (8 * channel);
    }
    return entry;
}

uint32_t ColorTable::Recolour(uint32_t pixel) const
{
    const uint32_t alpha = pixel >> 24;
    const uint32_t correction = alphaCorrection[alpha];
#if defined(__SSE2__)
    const uint32_t r = pixel & 0xFF;
    const uint32_t g = (pixel >> 8) & 0xFF;
    const uint32_t b = (pixel >> 16) & 0xFF;
    // The aligned load relies on the alignas(16) of the tables and on each entry being 16 bytes
    // long.
    auto lanes = [](const Lanes& l) { return _mm_load_si128(reinterpret_cast<const __m128i*>(l.data())); };
    const __m128i sum
        = _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(lanes(red[r]), lanes(green[g])), lanes(blue[b])),
            lanes(desaturation[std::max({r, g, b})]));
    const __m128i m = lanes(margin);
    // An arithmetic shift, which floors negative sums as Lookup does; the saturating packs below
    // then do the clamping to 0 .. 255. The low end lands in bytes 0 to 3, the high end in bytes 4
    // to 7.
    const __m128i low = _mm_srai_epi32(_mm_sub_epi32(sum, m), kFractionBits);
    const __m128i high = _mm_srai_epi32(_mm_add_epi32(sum, m), kFractionBits);
    // Both ends clamped to bytes and corrected; the correction floors at 0,
    // so ends that meet there agree too.
    __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(low, high), _mm_setzero_si128());
    bytes = _mm_subs_epu8(bytes, _mm_set1_epi8(static_cast<char>(correction)));
    const auto lowBytes = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes)) & 0xFFFFFF;
    const auto highBytes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4))) & 0xFFFFFF;
    if (lowBytes == highBytes)
        return lowBytes | (alpha << 24);
#endif
    const uint32_t adjusted = Lookup(pixel & 0xFFFFFF);
    // Byte by byte, floored at 0: a channel below its correction must not
    // borrow from its neighbour.
    uint32_t result = alpha << 24;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t c = (adjusted >> shift) & 0xFF;
        result |= (c > correction ? c - correction : 0) << shift;
    }
    return result;
}

// The work is done in place, so an index listed twice has its pixel recoloured twice.
void ColorTable::Apply(uint8_t* pixels, const uint32_t* list, size_t count) const
{
    for (const uint32_t* p = list; p != list + count; ++p)
        Apply(pixels + static_cast<size_t>(*p) * 4, 1);
}

void ColorTable::Apply(uint8_t* pixels, size_t count) const
{
    // Counts the pixels already done and must match what each pass covers, or pixels would be
    // skipped or recoloured twice. Of 37 pixels the AVX-512 pass takes 32, the four-pixel loop 4
    // and the last loop 1.
    size_t i = 0;
    const RemapKernels::InstructionSet set = RemapKernels::ActiveInstructionSet();
    if (set == RemapKernels::InstructionSet::Avx512) {
        ColorTableAvx512::Recolour(terms, pixels, count);
        i = count / 16 * 16;
    } else if (set == RemapKernels::InstructionSet::Avx2) {
        ColorTableAvx2::Recolour(terms, pixels, count);
        i = count / 8 * 8;
    }
#if defined(__SSE2__)
    // Four pixels at a time: four independent sums, then one pack, one
    // correction and one comparison of both ends for all four.
    auto lanes = [](const Lanes& l) { return _mm_load_si128(reinterpret_cast<const __m128i*>(l.data())); };
    const __m128i m = lanes(margin);
    const __m128i alphaBytes = _mm_set1_epi32(static_cast<int>(0xFF000000));
    for (; i + 4 <= count; i += 4) {
        uint8_t* p = pixels + i * 4;
        const __m128i original = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        uint32_t v[4];
        // The original pixels are kept here because the exact fallback runs after the store has
        // overwritten them.
        std::memcpy(v, p, sizeof(v));
        __m128i low[4];
        __m128i high[4];
        __m128i corrections[4];
        for (size_t k = 0; k < 4; ++k) {
            const uint32_t r = v[k] & 0xFF;
            const uint32_t g = (v[k] >> 8) & 0xFF;
            const uint32_t b = (v[k] >> 16) & 0xFF;
            const __m128i sum
                = _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(lanes(red[r]), lanes(green[g])), lanes(blue[b])),
                    lanes(desaturation[std::max({r, g, b})]));
            low[k] = _mm_srai_epi32(_mm_sub_epi32(sum, m), kFractionBits);
            high[k] = _mm_srai_epi32(_mm_add_epi32(sum, m), kFractionBits);
            // The multiplication copies the correction into all four bytes. The alpha byte is
            // reduced as well, but the original alpha replaces it before the store.
            corrections[k] = _mm_cvtsi32_si128(static_cast<int>(alphaCorrection[v[k] >> 24] * 0x01010101u));
        }
        // Kept in registers: four small stores read back as one would stall.
        const __m128i correction = _mm_unpacklo_epi64(_mm_unpacklo_epi32(corrections[0], corrections[1]),
            _mm_unpacklo_epi32(corrections[2], corrections[3]));
        const __m128i lowBytes = _mm_subs_epu8(
            _mm_packus_epi16(_mm_packs_epi32(low[0], low[1]), _mm_packs_epi32(low[2], low[3])), correction);
        const __m128i highBytes = _mm_subs_epu8(
            _mm_packus_epi16(_mm_packs_epi32(high[0], high[1]), _mm_packs_epi32(high[2], high[3])),
            correction);
        const __m128i result
            = _mm_or_si128(_mm_andnot_si128(alphaBytes, lowBytes), _mm_and_si128(alphaBytes, original));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), result);
        // The alpha bytes are forced to agree, leaving four mask bits per pixel that are all set
        // only if its three colour bytes match.
        const int agree = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(lowBytes, highBytes), alphaBytes));
        if (agree != 0xFFFF) {
            for (size_t k = 0; k < 4; ++k) {
                if (((agree >> (4 * k)) & 0xF) != 0xF) {
                    // Recolour meets the same disagreement and goes on to Lookup, which sums in
                    // doubles only the channels that are undecided.
                    const uint32_t exact = Recolour(v[k]);
                    std::memcpy(p + k * 4, &exact, 4);
                }
            }
        }
    }
#endif
    for (; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, pixels + i * 4, 4);
        v = Recolour(v);
        std::memcpy(pixels + i * 4, &v, 4);
    }
}

} // namespace KETA
