#include "imaging/ColorTableAvx512.h"

#include "imaging/ColorPassLoops.h"

#if defined(__x86_64__) || defined(__i386__)
// gcc 12's AVX-512 intrinsics start their results from a self-initialised
// "undefined" value and then warn about it at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define QVX_HAVE_AVX512 1
#endif

namespace KETA {

#if QVX_HAVE_AVX512

namespace {


struct Avx512Vectors {
    static constexpr size_t kLanes = 16;
    using Float = __m512;
    using Int = __m512i;
    using Double = __m512d;
    static Float Set(float v) { return _mm512_set1_ps(v); }
    static Int Set(int32_t v) { return _mm512_set1_epi32(v); }
    static Double Set(double v) { return _mm512_set1_pd(v); }
};
using Constants = ColorPassConstants<Avx512Vectors>;

// trunc(saturation * n).
template <bool Whole> inline __m512i Desaturation(const Constants& k, __m512i largest)
{
    if constexpr (Whole) {
        const __m512i t = _mm512_srli_epi32(_mm512_mullo_epi32(largest, k.step), 16);
        return _mm512_sub_epi32(_mm512_xor_si512(t, k.negative), k.negative);
    } else {
        // In doubles, as the terms define it.
        const __m256i low = _mm512_cvttpd_epi32(
            _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(largest)), k.saturation));
        const __m256i high = _mm512_cvttpd_epi32(
            _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(largest, 1)), k.saturation));
        return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
    }
}

// A 128-bit byte pattern in all four quarters.
inline __m512i EachQuarter(__m128i pattern)
{
    return _mm512_broadcast_i32x4(pattern);
}

// Sixteen pixels recoloured; returns a bit per pixel left undecided.
template <bool Whole, bool Corrected> inline uint32_t RecolourSixteen(const Constants& k, uint8_t* pixels)
{
    const __m512i v = _mm512_loadu_si512(pixels);
    const __m512i byteMask = _mm512_set1_epi32(0xFF);
    const __m512i r = _mm512_and_si512(v, byteMask);
    const __m512i g = _mm512_and_si512(_mm512_srli_epi32(v, 8), byteMask);
    const __m512i b = _mm512_and_si512(_mm512_srli_epi32(v, 16), byteMask);
    const __m512 t = _mm512_cvtepi32_ps(Desaturation<Whole>(k, _mm512_max_epi32(_mm512_max_epi32(r, g), b)));
    const __m512 input[3] = {_mm512_cvtepi32_ps(r), _mm512_cvtepi32_ps(g), _mm512_cvtepi32_ps(b)};

    // Truncation, not the floor: the two differ only below 0, which clamps to 0 either way.
    __m512i channel[3];
    __mmask16 agree = 0xFFFF;
#pragma GCC unroll 3
    for (size_t c = 0; c < 3; ++c) {
        __m512 sum = _mm512_sub_ps(k.offset[c], t);
        sum = _mm512_fmadd_ps(k.coefficient[c][2], input[2], sum);
        sum = _mm512_fmadd_ps(k.coefficient[c][1], input[1], sum);
        sum = _mm512_fmadd_ps(k.coefficient[c][0], input[0], sum);
        channel[c] = _mm512_cvttps_epi32(_mm512_sub_ps(sum, k.margin[c]));
        const __m512i high = _mm512_cvttps_epi32(_mm512_add_ps(sum, k.margin[c]));
        agree = _mm512_mask_cmpeq_epi32_mask(agree, channel[c], high);
    }
    // Bytes per 128-bit quarter: R0-3 G0-3 B0-3 0000, then into pixel order.
    const __m512i packed = _mm512_packus_epi16(
        _mm512_packs_epi32(channel[0], channel[1]), _mm512_packs_epi32(channel[2], _mm512_setzero_si512()));
    __m512i bytes = _mm512_shuffle_epi8(
        packed, EachQuarter(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15)));
    if constexpr (Corrected) {
        // floor((255 - a) L / 255) off each colour byte, floored at 0.
        const __m512i inverseAlpha = _mm512_sub_epi32(byteMask, _mm512_srli_epi32(v, 24));
        __m512i x = _mm512_madd_epi16(inverseAlpha, k.black);
        x = _mm512_srli_epi32(
            _mm512_add_epi32(_mm512_add_epi32(x, _mm512_set1_epi32(1)), _mm512_srli_epi32(x, 8)), 8);
        bytes = _mm512_subs_epu8(bytes,
            _mm512_shuffle_epi8(
                x, EachQuarter(_mm_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1))));
    }
    // Decided pixels take their colour bytes and keep their alpha; the others
    // stay as they were.
    const __m512i recoloured
        = _mm512_ternarylogic_epi32(bytes, v, _mm512_set1_epi32(static_cast<int>(0xFF000000)), 0xF8);
    _mm512_storeu_si512(pixels, _mm512_mask_mov_epi32(v, agree, recoloured));
    return static_cast<uint32_t>(static_cast<uint16_t>(~agree));
}

struct Avx512Ops : Avx512Vectors {
    using Constants = KETA::Constants;
    template <bool Whole, bool Corrected> static uint32_t Recolour(const Constants& k, uint8_t* pixels)
    {
        return RecolourSixteen<Whole, Corrected>(k, pixels);
    }
};

} // namespace

bool ColorTableAvx512::IsSupported()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("fma");
}

size_t ColorTableAvx512::Recolour(const ColorTerms& terms, uint8_t* pixels, size_t count, uint16_t* undecided)
{
    return RecolourGroups<Avx512Ops>(terms, pixels, count, undecided);
}

#else

bool ColorTableAvx512::IsSupported()
{
    return false;
}

size_t ColorTableAvx512::Recolour(const ColorTerms&, uint8_t*, size_t, uint16_t*)
{
    return 0;
}

#endif

} // namespace KETA
