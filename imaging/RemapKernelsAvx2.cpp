#include "imaging/RemapKernelsAvx2.h"

#include "imaging/RemapKernelsSse41.h"

#include <array>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVX_HAVE_AVX2 1
#endif

namespace KETA {

#if QVX_HAVE_AVX2

namespace {

constexpr uint32_t kLanes = 8;

inline __m256i Load8(const int32_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __m256i Gather(const uint8_t* base, __m256i pixels)
{
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), pixels, 4);
}

// T0 (x0, y0), T1 (x1, y0), T2 (x0, y1) and T3 (x1, y1) of eight pixels.
struct Taps {
    __m256i t0, t1, t2, t3;
};

// Two pairs of neighbouring pixels, at p and at q.
inline __m128i TwoPairs(const uint8_t* p, const uint8_t* q)
{
    return _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
            reinterpret_cast<const double*>(q)));
}

// The eight pairs of neighbouring pixels at `base` plus 4 * scale *
// offsets[k], split into the left ones and the right ones. Gathers are slow
// on some processors; plain loads are not.
[[gnu::always_inline]] inline void LoadPairs(
    const uint8_t* base, const int32_t* offsets, int64_t scale, __m256i& left, __m256i& right)
{
    std::array<const uint8_t*, kLanes> at{};
    for (size_t k = 0; k < kLanes; ++k)
        at[k] = base + offsets[k] * scale * 4;
    // Pixels 0 1 | 4 5 and 2 3 | 6 7, so that one shuffle puts them in order.
    const __m256i a
        = _mm256_inserti128_si256(_mm256_castsi128_si256(TwoPairs(at[0], at[1])), TwoPairs(at[4], at[5]), 1);
    const __m256i b
        = _mm256_inserti128_si256(_mm256_castsi128_si256(TwoPairs(at[2], at[3])), TwoPairs(at[6], at[7]), 1);
    left = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
    right = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xDD));
}

// Rows A and B at eight columns' lower and upper taps.
[[gnu::always_inline]] inline Taps StraightTaps(
    const SampleAxes& axes, size_t column, const uint8_t* rowA, const uint8_t* rowB)
{
    const int32_t first = axes.window[column];
    Taps t;
    if (first == SampleAxes::kPairs) {
        LoadPairs(rowA, axes.columnLower.data() + column, 1, t.t0, t.t1);
        LoadPairs(rowB, axes.columnLower.data() + column, 1, t.t2, t.t3);
        return t;
    }
    const __m256i lower = Load8(axes.columnLower.data() + column);
    const __m256i upper = Load8(axes.columnUpper.data() + column);
    if (first >= 0) {
        const __m256i origin = _mm256_set1_epi32(first);
        const __m256i i0 = _mm256_sub_epi32(lower, origin);
        const __m256i i1 = _mm256_sub_epi32(upper, origin);
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowA + first * 4));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowB + first * 4));
        return {_mm256_permutevar8x32_epi32(a, i0), _mm256_permutevar8x32_epi32(a, i1),
            _mm256_permutevar8x32_epi32(b, i0), _mm256_permutevar8x32_epi32(b, i1)};
    }
    return {Gather(rowA, lower), Gather(rowA, upper), Gather(rowB, lower), Gather(rowB, upper)};
}

// Columns A and B at eight output columns' lower and upper source rows.
[[gnu::always_inline]] inline Taps TransposedTaps(
    const SampleAxes& axes, size_t column, const uint8_t* columnA, const uint8_t* columnB)
{
    Taps t;
    if (columnB == columnA + 4) {
        LoadPairs(columnA, axes.columnLower.data() + column, axes.stride, t.t0, t.t1);
        LoadPairs(columnA, axes.columnUpper.data() + column, axes.stride, t.t2, t.t3);
        return t;
    }
    const __m256i stride = _mm256_set1_epi32(static_cast<int32_t>(axes.stride));
    const __m256i lower = _mm256_mullo_epi32(Load8(axes.columnLower.data() + column), stride);
    const __m256i upper = _mm256_mullo_epi32(Load8(axes.columnUpper.data() + column), stride);
    return {Gather(columnA, lower), Gather(columnB, lower), Gather(columnA, upper), Gather(columnB, upper)};
}

// The truncated weights of eight pixels, each in both 16-bit halves of its
// lane (as the bytes they multiply lie), and where each comparison of the
// heaviest tap kept the earlier one (later taps win ties).
struct Weights {
    __m256i w0, w1, w2, w3;
    __m256i keep1, keep2, keep3;
};

// `column` holds 128 times the output columns' weights and `row` twice the
// output row's, in both halves of each lane: floor(c r / 256) is the high
// half of their product, exact for factors up to 256.
template <bool Transposed> inline Weights SampleWeights(__m256i column, __m256i row)
{
    // 256 << 7 is 0x8000, a negative 16-bit number: the subtraction wraps to
    // the same bits.
    const __m256i columnRest = _mm256_sub_epi16(_mm256_set1_epi16(INT16_MIN), column);
    const __m256i rowRest = _mm256_sub_epi16(_mm256_set1_epi16(256 << 1), row);
    Weights w;
    w.w0 = _mm256_mulhi_epu16(column, row);
    // Straight, the column weight is the x weight; transposed, the y weight.
    w.w1 = Transposed ? _mm256_mulhi_epu16(column, rowRest) : _mm256_mulhi_epu16(columnRest, row);
    w.w2 = Transposed ? _mm256_mulhi_epu16(columnRest, row) : _mm256_mulhi_epu16(column, rowRest);
    w.w3 = _mm256_mulhi_epu16(columnRest, rowRest);
    w.keep1 = _mm256_cmpgt_epi16(w.w0, w.w1);
    __m256i best = _mm256_max_epi16(w.w0, w.w1);
    w.keep2 = _mm256_cmpgt_epi16(best, w.w2);
    best = _mm256_max_epi16(best, w.w2);
    w.keep3 = _mm256_cmpgt_epi16(best, w.w3);
    return w;
}

// The diagonal partner of the heaviest tap takes what the truncations left.
inline void Quantise(Weights& w)
{
    const __m256i left = _mm256_sub_epi16(
        _mm256_set1_epi16(256), _mm256_add_epi16(_mm256_add_epi16(w.w0, w.w1), _mm256_add_epi16(w.w2, w.w3)));
    const __m256i kept23 = _mm256_and_si256(w.keep2, w.keep3);
    // Heaviest T3: T0 is the partner; T2: T1; T1: T2; T0: T3.
    w.w0 = _mm256_add_epi16(w.w0, _mm256_andnot_si256(w.keep3, left));
    w.w1 = _mm256_add_epi16(w.w1, _mm256_and_si256(_mm256_andnot_si256(w.keep2, w.keep3), left));
    w.w2 = _mm256_add_epi16(w.w2, _mm256_and_si256(_mm256_andnot_si256(w.keep1, kept23), left));
    w.w3 = _mm256_add_epi16(w.w3, _mm256_and_si256(_mm256_and_si256(w.keep1, kept23), left));
}

// Each byte: the four taps' bytes times their weights, over 256. Bytes in
// 16-bit lanes; weights summing to 256 keep every lane below 65536.
inline __m256i Bilinear(const Taps& t, const Weights& w)
{
    const __m256i low = _mm256_set1_epi16(0x00FF);
    auto add = [&](__m256i& even, __m256i& odd, __m256i taps, __m256i k) {
        even = _mm256_add_epi16(even, _mm256_mullo_epi16(_mm256_and_si256(taps, low), k));
        odd = _mm256_add_epi16(odd, _mm256_mullo_epi16(_mm256_srli_epi16(taps, 8), k));
    };
    __m256i even = _mm256_setzero_si256(); // R and B
    __m256i odd = _mm256_setzero_si256(); // G and A
    add(even, odd, t.t0, w.w0);
    add(even, odd, t.t1, w.w1);
    add(even, odd, t.t2, w.w2);
    add(even, odd, t.t3, w.w3);
    return _mm256_or_si256(_mm256_srli_epi16(even, 8), _mm256_andnot_si256(low, odd));
}

inline __m256i Heaviest(const Taps& t, const Weights& w)
{
    __m256i s = _mm256_blendv_epi8(t.t1, t.t0, w.keep1);
    s = _mm256_blendv_epi8(t.t2, s, w.keep2);
    return _mm256_blendv_epi8(t.t3, s, w.keep3);
}

// Four pixels blended: colour floor((a f + (255 - a) b) / 255), alpha
// ceil((255 a + (255 - a) b) / 255), the union of the two alphas; 16-bit lanes.
inline __m256i Blend4(__m128i sample, __m128i target)
{
    const __m256i f
        = _mm256_cvtepu8_epi16(_mm_or_si128(sample, _mm_set1_epi32(static_cast<int>(0xFF000000))));
    const __m256i b = _mm256_cvtepu8_epi16(target);
    const __m256i a = _mm256_shuffle_epi8(_mm256_cvtepu8_epi16(sample),
        _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, 6, 7, 6, 7, 6, 7, 6, 7, 14,
            15, 14, 15, 14, 15, 14, 15));
    const __m256i inverse = _mm256_sub_epi16(_mm256_set1_epi16(255), a);
    const __m256i ceilBias = _mm256_setr_epi16(0, 0, 0, 254, 0, 0, 0, 254, 0, 0, 0, 254, 0, 0, 0, 254);
    __m256i x = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(a, f), _mm256_mullo_epi16(inverse, b)), ceilBias);
    // x / 255, floored, exact up to 65534.
    return _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
}

inline __m256i Blend8(__m256i sample, __m256i target)
{
    const __m256i first = Blend4(_mm256_castsi256_si128(sample), _mm256_castsi256_si128(target));
    const __m256i second = Blend4(_mm256_extracti128_si256(sample, 1), _mm256_extracti128_si256(target, 1));
    // The pack works per 128-bit half: pixels 0 1 4 5 | 2 3 6 7, put back in order.
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
}

template <bool Blend> inline void Put(uint8_t* target, uint32_t pixel, __m256i sample)
{
    auto* p = reinterpret_cast<__m256i*>(target + static_cast<size_t>(pixel) * 4);
    if constexpr (Blend)
        sample = Blend8(sample, _mm256_loadu_si256(p));
    _mm256_storeu_si256(p, sample);
}

// A row is too short for the processor to see it coming: while a group is
// drawn, the source lines that the same columns of the layer's next row
// will read are asked for.
class NextRowPrefetch {
public:
    NextRowPrefetch(const SampleAxes& layer, const SampleSpan& first, size_t rows)
        : axes(layer)
        , column(first.column)
    {
        const size_t next = first.row + rows;
        if (layer.transposed || next >= axes.rows.size())
            return;
        const AxisTap& later = axes.rows[next];
        following = {later.lower * axes.stride * 4, later.upper * axes.stride * 4};
        active = true;
    }

    // Always inlined: out of line, gcc takes a function of prefetches alone
    // for one without effects and drops its calls.
    [[gnu::always_inline]] void Ask(const uint8_t* source, uint32_t i) const
    {
        if (!active)
            return;
        int32_t first = axes.columnLower[column + i];
        int32_t last = axes.columnUpper[column + i + kLanes - 1];
        if (first > last)
            std::swap(first, last);
        for (const int64_t row : following) {
            const uint8_t* line = source + row + static_cast<int64_t>(first) * 4;
            const uint8_t* end = source + row + static_cast<int64_t>(last) * 4;
            for (; line <= end; line += 64)
                _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
        }
    }

private:
    const SampleAxes& axes;
    size_t column;
    std::array<int64_t, 2> following{};
    bool active = false;
};

// The whole groups of eight pixels of `rows` spans (one, or two sharing
// their taps) over the same columns.
template <bool Transposed, bool IsBilinear, bool Blend>
void DrawGroups(
    const SampleAxes& axes, const SampleSpan* spans, size_t rows, const uint8_t* source, uint8_t* target)
{
    const AxisTap& shared = axes.rows[spans[0].row];
    const int64_t step = Transposed ? 4 : axes.stride * 4;
    const uint8_t* a = source + shared.lower * step;
    const uint8_t* b = source + shared.upper * step;
    __m256i rowWeights[2];
    for (size_t r = 0; r < rows; ++r)
        rowWeights[r] = _mm256_set1_epi16(static_cast<int16_t>(axes.rows[spans[r].row].weight << 1));
    const NextRowPrefetch prefetch(axes, spans[0], rows);
    const uint32_t count = spans[0].count / kLanes * kLanes;
    for (uint32_t i = 0; i < count; i += kLanes) {
        const size_t column = spans[0].column + i;
        if (!Transposed && axes.window[column] < 0)
            prefetch.Ask(source, i);
        const Taps taps = Transposed ? TransposedTaps(axes, column, a, b) : StraightTaps(axes, column, a, b);
        const __m256i own = Load8(axes.columnWeightLanes.data() + column);
        for (size_t r = 0; r < rows; ++r) {
            Weights w = SampleWeights<Transposed>(own, rowWeights[r]);
            __m256i sample;
            if constexpr (IsBilinear) {
                Quantise(w);
                sample = Bilinear(taps, w);
            } else {
                sample = Heaviest(taps, w);
            }
            Put<Blend>(target, spans[r].target + i, sample);
        }
    }
}

template <bool Transposed>
void DrawGroups(const SampleAxes& axes, const SampleSpan* spans, size_t rows, const uint8_t* source,
    uint8_t* target, bool bilinear, bool blend)
{
    if (bilinear) {
        if (blend)
            DrawGroups<Transposed, true, true>(axes, spans, rows, source, target);
        else
            DrawGroups<Transposed, true, false>(axes, spans, rows, source, target);
    } else if (blend) {
        DrawGroups<Transposed, false, true>(axes, spans, rows, source, target);
    } else {
        DrawGroups<Transposed, false, false>(axes, spans, rows, source, target);
    }
}

bool TakesGroups(const SampleAxes& axes, const SampleSpan& span)
{
    if (span.count < kLanes || axes.columnLower.size() != axes.columns.size())
        return false;
    if (axes.transposed)
        return axes.rowOffsetsFit;
    // Rows that copy are left to the plain copies.
    return !(axes.hasCopyRuns && IsWholeTap(axes.rows[span.row]));
}

// Same columns, same source rows (source columns when transposed).
bool SharesTaps(const SampleAxes& axes, const SampleSpan& first, const SampleSpan& second)
{
    const AxisTap& a = axes.rows[first.row];
    const AxisTap& b = axes.rows[second.row];
    return first.column == second.column && first.count == second.count && a.lower == b.lower
        && a.upper == b.upper && TakesGroups(axes, second);
}

} // namespace

bool RemapKernelsAvx2::IsSupported()
{
    return __builtin_cpu_supports("avx2");
}

void RemapKernelsAvx2::DrawSpans(const SampleAxes& axes, const SampleSpan* spans, size_t count,
    const uint8_t* source, uint8_t* target, bool bilinear, bool blend)
{
    for (size_t i = 0; i < count;) {
        if (!TakesGroups(axes, spans[i])) {
            RemapKernelsSse41::DrawSpan(axes, spans[i], source, target, bilinear, blend);
            ++i;
            continue;
        }
        const size_t rows = i + 1 < count && SharesTaps(axes, spans[i], spans[i + 1]) ? 2 : 1;
        if (axes.transposed)
            DrawGroups<true>(axes, spans + i, rows, source, target, bilinear, blend);
        else
            DrawGroups<false>(axes, spans + i, rows, source, target, bilinear, blend);
        const uint32_t done = spans[i].count / kLanes * kLanes;
        for (size_t r = i; r < i + rows; ++r) {
            if (done == spans[r].count)
                continue;
            const SampleSpan rest{
                spans[r].target + done, spans[r].count - done, spans[r].column + done, spans[r].row};
            RemapKernelsSse41::DrawSpan(axes, rest, source, target, bilinear, blend);
        }
        i += rows;
    }
}

void RemapKernelsAvx2::BlendRun(uint8_t* to, const uint8_t* from, const uint8_t* under, uint32_t count)
{
    uint32_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const size_t at = static_cast<size_t>(i) * 4;
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at));
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(under + at));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + at), Blend8(s, t));
    }
    if (i < count) {
        const size_t at = static_cast<size_t>(i) * 4;
        RemapKernelsSse41::BlendRun(to + at, from + at, under + at, count - i);
    }
}

#else

bool RemapKernelsAvx2::IsSupported()
{
    return false;
}

// Never called: IsSupported is false, so every caller takes the other loops.
void RemapKernelsAvx2::DrawSpans(
    const SampleAxes&, const SampleSpan*, size_t, const uint8_t*, uint8_t*, bool, bool)
{}

void RemapKernelsAvx2::BlendRun(uint8_t*, const uint8_t*, const uint8_t*, uint32_t)
{}

#endif

} // namespace KETA
