// A compiled layer in the compact form a remap engine draws: every layer is
// turned by quarter turns only, so its samples are fixed by one tap per output
// column and one per output row (straight, or transposed for odd quarter
// turns), and its pixels by spans of consecutive target pixels of one row.
// The samples are exactly those of the per-pixel entries; only the storage
// differs. Owned by the remap engine that draws them.
#pragma once

#include <cstdint>
#include <vector>

namespace KETA {

// Taps along one source axis: the lower and upper pixel and the weight (0 to
// 256) of the lower one; for box blocks the first and the past-the-end pixel.
struct AxisTap {
    int32_t lower = 0;
    int32_t upper = 0;
    int32_t weight = 256;
};

struct SampleAxes {
    // Odd quarter turns: output columns walk the source's rows and output
    // rows its columns.
    bool transposed = false;
    // Source stride in pixels.
    int64_t stride = 0;
    // Per output column: the source column tap (the source row tap when transposed).
    std::vector<AxisTap> columns;
    // Per output row: the source row tap (the source column tap when transposed).
    std::vector<AxisTap> rows;
    // Per output column: how many columns from there on, at most, sample
    // consecutive source pixels with the whole weight on the lower tap, so a
    // row whose tap is whole too is a plain copy.
    std::vector<int32_t> copyRun;
    // Some column starts a copy.
    bool hasCopyRuns = false;

    // The column taps again as arrays, for loops that take eight columns at
    // a time (empty until FillColumnLanes); the weight times 128 in both
    // 16-bit halves, as those loops multiply it.
    std::vector<int32_t> columnLower;
    std::vector<int32_t> columnUpper;
    std::vector<int32_t> columnWeightLanes;
    // Per column of a straight layer: the first of eight consecutive source
    // pixels of a row that hold every tap of the eight columns from there, so
    // close columns take their taps from one load; else kPairs when each of
    // the eight columns' taps are neighbours, else kScattered.
    static constexpr int32_t kPairs = -1;
    static constexpr int32_t kScattered = -2;
    std::vector<int32_t> window;
    // Every tap of a transposed layer is within 2^31 pixels of its column.
    bool rowOffsetsFit = false;
};

struct SampleSpan {
    uint32_t target = 0; // first target pixel (row * stride / 4 + column)
    uint32_t count = 0;
    uint32_t column = 0; // output column of the first pixel
    uint32_t row = 0;
};

// The whole weight on the lower tap of both axes.
constexpr bool IsWholeTap(const AxisTap& tap)
{
    return tap.weight == 256;
}

// The bilinear taps of a point along an axis of `size` pixels: the floor and
// its right (or lower) neighbour, both clamped into the image, and the weight
// of the first, 256 for a point beside the image.
AxisTap BilinearTap(double point, int64_t size);

// Fills `copyRun` from `columns` (straight layers only; transposed ones never copy).
void FindCopyRuns(SampleAxes& axes);

// Fills the column arrays, the windows and `rowOffsetsFit` from `columns` and `stride`.
void FillColumnLanes(SampleAxes& axes);

} // namespace KETA
