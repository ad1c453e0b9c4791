#include "imaging/RemapKernelsSse41.h"

#include "imaging/PixelWord.h"
#include "imaging/RemapSpanLoops.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <smmintrin.h>
#define QVX_HAVE_SSE41 1
#endif

namespace KETA {

#if QVX_HAVE_SSE41

namespace {

// [T0 T1 T2 T3]: columns x0 and x1 of rows A and B.
inline __m128i Taps(const uint8_t* rowA, const uint8_t* rowB, int32_t x0, int32_t x1)
{
    if (x1 == x0 + 1) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rowA + x0 * 4)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rowB + x0 * 4)));
    }
    // At the right edge both columns are the last one: never read past it.
    const __m128i a = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(LoadPixel(rowA, x0))),
        _mm_cvtsi32_si128(static_cast<int>(LoadPixel(rowA, x1))));
    const __m128i b = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(LoadPixel(rowB, x0))),
        _mm_cvtsi32_si128(static_cast<int>(LoadPixel(rowB, x1))));
    return _mm_unpacklo_epi64(a, b);
}

// Each byte: the four taps' bytes times their weights (summing to 256), over 256.
inline uint32_t Bilinear(__m128i taps, uint64_t weights)
{
    __m128i w = _mm_cvtsi64_si128(static_cast<long long>(weights));
    w = _mm_unpacklo_epi16(w, w); // W0 W0 W1 W1 W2 W2 W3 W3
    const __m128i w01 = _mm_unpacklo_epi32(w, w);
    const __m128i w23 = _mm_unpackhi_epi32(w, w);
    const __m128i p01 = _mm_cvtepu8_epi16(taps);
    const __m128i p23 = _mm_cvtepu8_epi16(_mm_srli_si128(taps, 8));
    // At most 256 * 255 per lane: the 16-bit sums never wrap.
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(p01, w01), _mm_mullo_epi16(p23, w23));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm_srli_si128(sum, 8)), 8);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)));
}

inline uint32_t Heaviest(__m128i taps, int32_t m)
{
    alignas(16) uint32_t t[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), taps);
    return t[m];
}

// Two pixels blended: colour floor((a f + (255 - a) b) / 255), alpha
// ceil((255 a + (255 - a) b) / 255), which is the union of the two alphas.
inline __m128i Blend2(__m128i sample, __m128i target)
{
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000));
    const __m128i f = _mm_cvtepu8_epi16(_mm_or_si128(sample, opaque));
    const __m128i b = _mm_cvtepu8_epi16(target);
    const __m128i a = _mm_shuffle_epi8(
        _mm_cvtepu8_epi16(sample), _mm_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15));
    const __m128i inverse = _mm_sub_epi16(_mm_set1_epi16(255), a);
    const __m128i ceilBias = _mm_setr_epi16(0, 0, 0, 254, 0, 0, 0, 254);
    __m128i x = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, f), _mm_mullo_epi16(inverse, b)), ceilBias);
    // x / 255, floored, exact up to 65534.
    x = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
    return _mm_packus_epi16(x, x);
}

inline uint32_t Blend(uint32_t sample, uint32_t target)
{
    return static_cast<uint32_t>(_mm_cvtsi128_si32(
        Blend2(_mm_cvtsi32_si128(static_cast<int>(sample)), _mm_cvtsi32_si128(static_cast<int>(target)))));
}

void BlendRun(uint8_t* to, const uint8_t* from, const uint8_t* under, uint32_t count)
{
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + i * 4));
        const __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(under + i * 4));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + i * 4), Blend2(s, t));
    }
    for (; i < count; ++i)
        StorePixel(to, i, Blend(LoadPixel(from, i), LoadPixel(under, i)));
}

// The average of a block of at most 16 x 16 pixels: 256 bytes of 255 still
// fit a 16-bit lane.
uint32_t BoxAverage(const uint8_t* source, int64_t stride, const AxisTap& columns, const AxisTap& rows)
{
    const int32_t width = columns.upper - columns.lower;
    const auto n = static_cast<uint32_t>(width * (rows.upper - rows.lower));
    if (n == 0)
        return 0;
    __m128i sum = _mm_setzero_si128(); // two pixels' R, G, B, A
    for (int64_t row = rows.lower; row < rows.upper; ++row) {
        const uint8_t* p = source + (row * stride + columns.lower) * 4;
        int32_t x = 0;
        for (; x + 2 <= width; x += 2)
            sum = _mm_add_epi16(
                sum, _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + x * 4))));
        if (x < width)
            sum = _mm_add_epi16(sum, _mm_cvtepu8_epi16(_mm_cvtsi32_si128(static_cast<int>(LoadPixel(p, x)))));
    }
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
    // Whole blocks are f x f: a shift. Only blocks cut by the source's edge divide.
    if ((n & (n - 1)) == 0) {
        sum = _mm_srl_epi16(sum, _mm_cvtsi32_si128(__builtin_ctz(n)));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)));
    }
    alignas(16) uint16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
    return (lanes[0] / n) | ((lanes[1] / n) << 8) | ((lanes[2] / n) << 16) | ((lanes[3] / n) << 24);
}

struct Sse41Ops {
    using Taps = __m128i;
    using RowWeights = SpanRowWeights;

    static Taps LoadTaps(const uint8_t* rowA, const uint8_t* rowB, int32_t x0, int32_t x1)
    {
        return KETA::Taps(rowA, rowB, x0, x1);
    }
    static uint32_t Bilinear(Taps taps, const RowWeights& row, int32_t wx)
    {
        return KETA::Bilinear(taps, row.packed[wx]);
    }
    static uint32_t Heaviest(Taps taps, const RowWeights& row, int32_t wx)
    {
        return KETA::Heaviest(taps, row.heaviest[wx]);
    }
    static uint32_t Blend(uint32_t sample, uint32_t target) { return KETA::Blend(sample, target); }
    static void BlendRun(uint8_t* to, const uint8_t* from, uint32_t count)
    {
        KETA::BlendRun(to, from, to, count);
    }
};

} // namespace

bool RemapKernelsSse41::IsSupported()
{
    return __builtin_cpu_supports("sse4.1");
}

void RemapKernelsSse41::DrawSpan(const SampleAxes& axes, const SampleSpan& span, const uint8_t* source,
    uint8_t* target, bool bilinear, bool blend)
{
    if (axes.transposed)
        DrawTransposedSpan<Sse41Ops>(axes, span, source, target, bilinear, blend);
    else
        DrawStraightSpan<Sse41Ops>(axes, span, source, target, bilinear, blend);
}

void RemapKernelsSse41::BlendRun(uint8_t* to, const uint8_t* from, const uint8_t* under, uint32_t count)
{
    KETA::BlendRun(to, from, under, count);
}

void RemapKernelsSse41::DrawBoxSpan(
    const SampleAxes& axes, const SampleSpan& span, const uint8_t* source, uint8_t* target)
{
    const AxisTap& rows = axes.rows[span.row];
    for (uint32_t i = 0; i < span.count; ++i)
        StorePixel(
            target, span.target + i, BoxAverage(source, axes.stride, axes.columns[span.column + i], rows));
}

#else

bool RemapKernelsSse41::IsSupported()
{
    return false;
}

// Never called: IsSupported is false, so every caller takes the portable loops.
void RemapKernelsSse41::DrawSpan(const SampleAxes&, const SampleSpan&, const uint8_t*, uint8_t*, bool, bool)
{}

void RemapKernelsSse41::BlendRun(uint8_t*, const uint8_t*, const uint8_t*, uint32_t)
{}

void RemapKernelsSse41::DrawBoxSpan(const SampleAxes&, const SampleSpan&, const uint8_t*, uint8_t*)
{}

#endif

} // namespace KETA
