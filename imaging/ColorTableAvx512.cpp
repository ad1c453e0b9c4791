#include "imaging/ColorTableAvx512.h"

#include "imaging/ColorPassLoops.h"

#if defined(__x86_64__) || defined(__i386__)
// gcc 12's AVX-512 intrinsics start their results from a self-initialised
// "undefined" value and then warn about it at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#define QVX_HAVE_AVX512 1
#endif

namespace KETA {

#if QVX_HAVE_AVX512

namespace {

struct Avx512Ops {
    static constexpr size_t kLanes = 16;
    using Int = __m512i;
    using Float = __m512;
    using Double = __m512d;
    struct Doubles {
        Double low, high;
    };
    using Mask = __mmask16; // a bit per lane that agrees

    static Float Set(float v) { return _mm512_set1_ps(v); }
    static Int Set(int32_t v) { return _mm512_set1_epi32(v); }
    static Double Set(double v) { return _mm512_set1_pd(v); }
    static Int Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
    static Int And(Int a, Int b) { return _mm512_and_si512(a, b); }
    static Int Xor(Int a, Int b) { return _mm512_xor_si512(a, b); }
    static Int Add(Int a, Int b) { return _mm512_add_epi32(a, b); }
    static Int Sub(Int a, Int b) { return _mm512_sub_epi32(a, b); }
    static Int Max(Int a, Int b) { return _mm512_max_epi32(a, b); }
    static Int MultiplyLow(Int a, Int b) { return _mm512_mullo_epi32(a, b); }
    static Int MultiplyAddPairs(Int a, Int b) { return _mm512_madd_epi16(a, b); }
    template <int Bits> static Int ShiftRight(Int a) { return _mm512_srli_epi32(a, Bits); }
    static Float ToFloat(Int a) { return _mm512_cvtepi32_ps(a); }
    static Int Truncate(Float a) { return _mm512_cvttps_epi32(a); }
    static Float Add(Float a, Float b) { return _mm512_add_ps(a, b); }
    static Float Sub(Float a, Float b) { return _mm512_sub_ps(a, b); }
    static Float MultiplyAdd(Float a, Float b, Float c) { return _mm512_fmadd_ps(a, b, c); }
    static Mask AllLanes() { return 0xFFFF; }
    static Mask AndEqual(Mask m, Int a, Int b) { return _mm512_mask_cmpeq_epi32_mask(m, a, b); }

    static Double Multiply(Double a, Double b) { return _mm512_mul_pd(a, b); }
    static Double Add(Double a, Double b) { return _mm512_add_pd(a, b); }
    static Double Sub(Double a, Double b) { return _mm512_sub_pd(a, b); }
    static Double Min(Double a, Double b) { return _mm512_min_pd(a, b); }
    static Double Max(Double a, Double b) { return _mm512_max_pd(a, b); }
    // The low and the high half of the lanes as doubles, and back, truncated.
    static Doubles Halves(Int a)
    {
        return {_mm512_cvtepi32_pd(_mm512_castsi512_si256(a)),
            _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(a, 1))};
    }
    static Int TruncateHalves(Double low, Double high)
    {
        return _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm512_cvttpd_epi32(low)), _mm512_cvttpd_epi32(high), 1);
    }

    // The three channels' values, clamped to bytes, as pixels with alpha 0.
    static Int PixelBytes(Int r, Int g, Int b)
    {
        // Per 128-bit quarter: R0-3 G0-3 B0-3 0000, then into pixel order.
        const __m512i packed
            = _mm512_packus_epi16(_mm512_packs_epi32(r, g), _mm512_packs_epi32(b, _mm512_setzero_si512()));
        return _mm512_shuffle_epi8(packed,
            _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15)));
    }

    // Each lane's low byte in its three colour bytes.
    static Int ColourBytes(Int a)
    {
        return _mm512_shuffle_epi8(
            a, _mm512_broadcast_i32x4(_mm_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1)));
    }

    static Int SubtractBytesSaturated(Int a, Int b) { return _mm512_subs_epu8(a, b); }

    // Decided pixels take their colour bytes and keep their alpha; the others
    // stay as they were.
    static void StoreDecided(uint8_t* p, Int original, Int colours, Mask decided)
    {
        const __m512i recoloured = _mm512_ternarylogic_epi32(
            colours, original, _mm512_set1_epi32(static_cast<int>(0xFF000000)), 0xF8);
        _mm512_storeu_si512(p, _mm512_mask_mov_epi32(original, decided, recoloured));
    }

    static bool All(Mask decided) { return decided == 0xFFFF; }
};

} // namespace

bool ColorTableAvx512::IsSupported()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("fma");
}

void ColorTableAvx512::Recolour(const ColorTerms& terms, uint8_t* pixels, size_t count)
{
    RecolourGroups<Avx512Ops>(terms, pixels, count);
}

#else

bool ColorTableAvx512::IsSupported()
{
    return false;
}

void ColorTableAvx512::Recolour(const ColorTerms&, uint8_t*, size_t)
{}

#endif

} // namespace KETA
