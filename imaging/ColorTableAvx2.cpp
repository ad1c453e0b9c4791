#include "imaging/ColorTableAvx2.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVX_HAVE_AVX2 1
#endif

namespace KETA {

#if QVX_HAVE_AVX2

bool ColorTableAvx2::IsSupported()
{
    return __builtin_cpu_supports("avx2");
}

uint32_t ColorTableAvx2::RecolourEight(const ColorTerms& k, uint8_t* pixels)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
    // Per pixel: (r, g) and (b, 0) as two 16-bit lanes.
    const __m256i redGreen = _mm256_shuffle_epi8(v,
        _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4, -1, 5, -1,
            8, -1, 9, -1, 12, -1, 13, -1));
    const __m256i blue = _mm256_shuffle_epi8(v,
        _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2, -1, -1, -1, 6, -1,
            -1, -1, 10, -1, -1, -1, 14, -1, -1, -1));
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256i r = _mm256_and_si256(v, byteMask);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), byteMask);
    const __m256i b = _mm256_and_si256(_mm256_srli_epi32(v, 16), byteMask);
    const __m256i largest = _mm256_max_epi32(_mm256_max_epi32(r, g), b);
    // trunc(saturation * n) in doubles, as the terms define it.
    const __m256d s = _mm256_set1_pd(k.saturation);
    const __m128i tLow = _mm256_cvttpd_epi32(
        _mm256_round_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(largest)), s),
            _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    const __m128i tHigh = _mm256_cvttpd_epi32(
        _mm256_round_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(largest, 1)), s),
            _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    const __m256i t = _mm256_slli_epi32(_mm256_inserti128_si256(_mm256_castsi128_si256(tLow), tHigh, 1), 12);

    __m256i low[3];
    __m256i high[3];
    for (size_t c = 0; c < 3; ++c) {
        const __m256i h = _mm256_add_epi32(_mm256_madd_epi16(redGreen, _mm256_set1_epi32(k.highRedGreen[c])),
            _mm256_madd_epi16(blue, _mm256_set1_epi32(k.highBlue[c])));
        const __m256i l = _mm256_add_epi32(_mm256_madd_epi16(redGreen, _mm256_set1_epi32(k.lowRedGreen[c])),
            _mm256_madd_epi16(blue, _mm256_set1_epi32(k.lowBlue[c])));
        const __m256i sum = _mm256_sub_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(h, 7), _mm256_srli_epi32(l, 8)),
                _mm256_set1_epi32(k.offset[c])),
            t);
        const __m256i m = _mm256_set1_epi32(k.margin[c]);
        low[c] = _mm256_srai_epi32(_mm256_sub_epi32(sum, m), 12);
        high[c] = _mm256_srai_epi32(_mm256_add_epi32(sum, m), 12);
    }
    // Bytes per 128-bit half: R0-3 G0-3 B0-3 0000, then into pixel order.
    const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8,
        12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    auto bytes = [&](const __m256i* lanes) {
        const __m256i packed = _mm256_packus_epi16(
            _mm256_packs_epi32(lanes[0], lanes[1]), _mm256_packs_epi32(lanes[2], _mm256_setzero_si256()));
        // R0-3 G0-3 B0-3 0 per half: as 32-bit words, transposed to pixels.
        return _mm256_shuffle_epi8(packed, interleave);
    };
    // The correction floor((255 - a) L / 255) in each colour byte; it floors
    // at 0, so ends that meet there agree too.
    const __m256i inverseAlpha = _mm256_sub_epi32(_mm256_set1_epi32(255), _mm256_srli_epi32(v, 24));
    __m256i x = _mm256_madd_epi16(inverseAlpha, _mm256_set1_epi32(k.black));
    x = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(1)), _mm256_srli_epi32(x, 8)), 8);
    const __m256i correction = _mm256_shuffle_epi8(x,
        _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1, 0, 0, 0, -1, 4, 4, 4, -1, 8,
            8, 8, -1, 12, 12, 12, -1));
    const __m256i lowBytes = _mm256_subs_epu8(bytes(low), correction);
    const __m256i highBytes = _mm256_subs_epu8(bytes(high), correction);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000));
    const __m256i agree = _mm256_or_si256(_mm256_cmpeq_epi8(lowBytes, highBytes), alpha);
    const __m256i result = _mm256_or_si256(_mm256_andnot_si256(alpha, lowBytes), _mm256_and_si256(alpha, v));
    // Pixels whose bytes all agree are decided.
    const __m256i keep = _mm256_cmpeq_epi32(agree, _mm256_set1_epi32(-1));
    const auto undecided = static_cast<uint32_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(keep))) & 0xFF;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), _mm256_blendv_epi8(v, result, keep));
    return undecided;
}

#else

bool ColorTableAvx2::IsSupported()
{
    return false;
}

uint32_t ColorTableAvx2::RecolourEight(const ColorTerms&, uint8_t*)
{
    return 0xFF;
}

#endif

} // namespace KETA
