#include "imaging/ColorTableAvx2.h"

#include "imaging/ColorPassLoops.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVX_HAVE_AVX2 1
#endif

namespace KETA {

#if QVX_HAVE_AVX2

namespace {

struct Avx2Vectors {
    static constexpr size_t kLanes = 8;
    using Float = __m256;
    using Int = __m256i;
    using Double = __m256d;
    static Float Set(float v) { return _mm256_set1_ps(v); }
    static Int Set(int32_t v) { return _mm256_set1_epi32(v); }
    static Double Set(double v) { return _mm256_set1_pd(v); }
};
using Constants = ColorPassConstants<Avx2Vectors>;

// trunc(saturation * n).
template <bool Whole> inline __m256i Desaturation(const Constants& k, __m256i largest)
{
    if constexpr (Whole) {
        const __m256i t = _mm256_srli_epi32(_mm256_mullo_epi32(largest, k.step), 16);
        return _mm256_sub_epi32(_mm256_xor_si256(t, k.negative), k.negative);
    } else {
        // In doubles, as the terms define it.
        const __m128i low = _mm256_cvttpd_epi32(
            _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(largest)), k.saturation));
        const __m128i high = _mm256_cvttpd_epi32(
            _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(largest, 1)), k.saturation));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
}

// Eight pixels recoloured; returns a bit per pixel left undecided.
template <bool Whole, bool Corrected> inline uint32_t RecolourEight(const Constants& k, uint8_t* pixels)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256i r = _mm256_and_si256(v, byteMask);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), byteMask);
    const __m256i b = _mm256_and_si256(_mm256_srli_epi32(v, 16), byteMask);
    const __m256 t = _mm256_cvtepi32_ps(Desaturation<Whole>(k, _mm256_max_epi32(_mm256_max_epi32(r, g), b)));
    const __m256 input[3] = {_mm256_cvtepi32_ps(r), _mm256_cvtepi32_ps(g), _mm256_cvtepi32_ps(b)};

    // Truncation, not the floor: the two differ only below 0, which clamps to 0 either way.
    __m256i channel[3];
    __m256i agree = _mm256_set1_epi32(-1);
#pragma GCC unroll 3
    for (size_t c = 0; c < 3; ++c) {
        __m256 sum = _mm256_sub_ps(k.offset[c], t);
        sum = _mm256_fmadd_ps(k.coefficient[c][2], input[2], sum);
        sum = _mm256_fmadd_ps(k.coefficient[c][1], input[1], sum);
        sum = _mm256_fmadd_ps(k.coefficient[c][0], input[0], sum);
        channel[c] = _mm256_cvttps_epi32(_mm256_sub_ps(sum, k.margin[c]));
        const __m256i high = _mm256_cvttps_epi32(_mm256_add_ps(sum, k.margin[c]));
        agree = _mm256_and_si256(agree, _mm256_cmpeq_epi32(channel[c], high));
    }
    // Bytes per 128-bit half: R0-3 G0-3 B0-3 0000, then into pixel order.
    const __m256i packed = _mm256_packus_epi16(
        _mm256_packs_epi32(channel[0], channel[1]), _mm256_packs_epi32(channel[2], _mm256_setzero_si256()));
    __m256i bytes = _mm256_shuffle_epi8(packed,
        _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6,
            10, 14, 3, 7, 11, 15));
    if constexpr (Corrected) {
        // floor((255 - a) L / 255) off each colour byte, floored at 0.
        const __m256i inverseAlpha = _mm256_sub_epi32(byteMask, _mm256_srli_epi32(v, 24));
        __m256i x = _mm256_madd_epi16(inverseAlpha, k.black);
        x = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(1)), _mm256_srli_epi32(x, 8)), 8);
        bytes = _mm256_subs_epu8(bytes,
            _mm256_shuffle_epi8(x,
                _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1, 0, 0, 0, -1, 4, 4, 4,
                    -1, 8, 8, 8, -1, 12, 12, 12, -1)));
    }
    // Decided pixels take their colour bytes; the others stay as they were.
    const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(pixels), _mm256_blendv_epi8(v, bytes, _mm256_and_si256(agree, colour)));
    return static_cast<uint32_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(agree))) & 0xFF;
}

struct Avx2Ops : Avx2Vectors {
    using Constants = KETA::Constants;
    template <bool Whole, bool Corrected> static uint32_t Recolour(const Constants& k, uint8_t* pixels)
    {
        return RecolourEight<Whole, Corrected>(k, pixels);
    }
};

} // namespace

bool ColorTableAvx2::IsSupported()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

size_t ColorTableAvx2::Recolour(const ColorTerms& terms, uint8_t* pixels, size_t count, uint16_t* undecided)
{
    return RecolourGroups<Avx2Ops>(terms, pixels, count, undecided);
}

#else

bool ColorTableAvx2::IsSupported()
{
    return false;
}

size_t ColorTableAvx2::Recolour(const ColorTerms&, uint8_t*, size_t, uint16_t*)
{
    return 0;
}

#endif

} // namespace KETA
