/*
 * Supplies the 256-bit operations with which the shared colour loops recolour eight pixels at a
 * time, and reports whether the processor can run them. Recolour hands the operations to
 * RecolourGroups, which does the arithmetic and calls back for each step. Elsewhere than on x86,
 * stubs take their place.
 */
#include "imaging/ColorTableAvx2.h"

#include "imaging/ColorPassLoops.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVX_HAVE_AVX2 1
#endif

namespace KETA {

#if QVX_HAVE_AVX2

namespace {

struct Avx2Ops {
    // ColorTable::Apply rounds its count down to the same group size, so the two must change
    // together.
    static constexpr size_t kLanes = 8;
    using Int = __m256i;
    using Float = __m256;
    using Double = __m256d;
    struct Doubles {
        Double low, high;
    };
    using Mask = __m256i; // all ones in the lanes that agree

    static Float Set(float v) { return _mm256_set1_ps(v); }
    static Int Set(int32_t v) { return _mm256_set1_epi32(v); }
    static Double Set(double v) { return _mm256_set1_pd(v); }
    static Int Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static Int And(Int a, Int b) { return _mm256_and_si256(a, b); }
    static Int Xor(Int a, Int b) { return _mm256_xor_si256(a, b); }
    static Int Add(Int a, Int b) { return _mm256_add_epi32(a, b); }
    static Int Sub(Int a, Int b) { return _mm256_sub_epi32(a, b); }
    static Int Max(Int a, Int b) { return _mm256_max_epi32(a, b); }
    static Int MultiplyLow(Int a, Int b) { return _mm256_mullo_epi32(a, b); }
    // Stands in for a 32-bit multiply: both operands fit in the low 16 bits of a lane, so the
    // upper pair adds 0 and the largest product, 255 * 255 = 65025, comes out whole.
    static Int MultiplyAddPairs(Int a, Int b) { return _mm256_madd_epi16(a, b); }
    // A logical shift: alpha 200 sets the top bit of its lane, and an arithmetic shift by 24 would
    // yield -56.
    template <int Bits> static Int ShiftRight(Int a) { return _mm256_srli_epi32(a, Bits); }
    static Float ToFloat(Int a) { return _mm256_cvtepi32_ps(a); }
    static Int Truncate(Float a) { return _mm256_cvttps_epi32(a); }
    static Float Add(Float a, Float b) { return _mm256_add_ps(a, b); }
    static Float Sub(Float a, Float b) { return _mm256_sub_ps(a, b); }
    // Product and sum are rounded once together. The margin in BuildTerms counts one rounding per
    // multiply-add, so a separate multiply and add would exceed it.
    static Float MultiplyAdd(Float a, Float b, Float c) { return _mm256_fmadd_ps(a, b, c); }
    static Mask AllLanes() { return _mm256_set1_epi32(-1); }
    static Mask AndEqual(Mask m, Int a, Int b) { return _mm256_and_si256(m, _mm256_cmpeq_epi32(a, b)); }

    static Double Multiply(Double a, Double b) { return _mm256_mul_pd(a, b); }
    static Double Add(Double a, Double b) { return _mm256_add_pd(a, b); }
    static Double Sub(Double a, Double b) { return _mm256_sub_pd(a, b); }
    static Double Min(Double a, Double b) { return _mm256_min_pd(a, b); }
    static Double Max(Double a, Double b) { return _mm256_max_pd(a, b); }
    // The low and the high half of the lanes as doubles, and back, truncated.
    static Doubles Halves(Int a)
    {
        return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(a)),
            _mm256_cvtepi32_pd(_mm256_extracti128_si256(a, 1))};
    }
    static Int TruncateHalves(Double low, Double high)
    {
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm256_cvttpd_epi32(low)), _mm256_cvttpd_epi32(high), 1);
    }

    // The three channels' values, clamped to bytes, as pixels with alpha 0.
    static Int PixelBytes(Int r, Int g, Int b)
    {
        // Per 128-bit half: R0-3 G0-3 B0-3 0000, then into pixel order.
        const __m256i packed
            = _mm256_packus_epi16(_mm256_packs_epi32(r, g), _mm256_packs_epi32(b, _mm256_setzero_si256()));
        // Pixel 0 gathers bytes 0, 4, 8 and 12: its red, green, blue and a zero. Packing and
        // shuffling both stay within a 128-bit half, hence the pattern given twice.
        return _mm256_shuffle_epi8(packed,
            _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13,
                2, 6, 10, 14, 3, 7, 11, 15));
    }

    // Each lane's low byte in its three colour bytes.
    static Int ColourBytes(Int a)
    {
        // An index of -1 writes 0, so the subtraction spares alpha: a correction of 14 becomes
        // 0x000E0E0E.
        return _mm256_shuffle_epi8(a,
            _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1, 0, 0, 0, -1, 4, 4, 4, -1,
                8, 8, 8, -1, 12, 12, 12, -1));
    }

    static Int SubtractBytesSaturated(Int a, Int b) { return _mm256_subs_epu8(a, b); }

    // Decided pixels take their colour bytes; the others stay as they were.
    static void StoreDecided(uint8_t* p, Int original, Int colours, Mask decided)
    {
        // The blend picks by the top bit of each byte; clearing the mask's alpha byte keeps the
        // original alpha, where `colours` holds 0.
        const __m256i take = _mm256_and_si256(decided, _mm256_set1_epi32(0x00FFFFFF));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(original, colours, take));
    }

    static bool All(Mask decided) { return _mm256_movemask_ps(_mm256_castsi256_ps(decided)) == 0xFF; }
};

} // namespace

bool ColorTableAvx2::IsSupported()
{
    // FMA is a processor feature separate from AVX2, and the loops need both.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Up to seven pixels at the end stay untouched for the caller to finish.
void ColorTableAvx2::Recolour(const ColorTerms& terms, uint8_t* pixels, size_t count)
{
    RecolourGroups<Avx2Ops>(terms, pixels, count);
}

#else

bool ColorTableAvx2::IsSupported()
{
    return false;
}

// Does nothing, yet ColorTable::Apply would count its groups as done, so this pass must not be
// selected where IsSupported is false.
void ColorTableAvx2::Recolour(const ColorTerms&, uint8_t*, size_t)
{}

#endif

} // namespace KETA
