/*
 * Turns points into clamped taps along one axis, then derives from a layer's column taps what the
 * drawing loops look up. Both fillers read finished `columns`, and FillColumnLanes also needs
 * `stride`, so they must run again when these change.
 */
#include "imaging/SampleSpan.h"

#include "imaging/Geometry.h"

#include <algorithm>

namespace KETA {

AxisTap BilinearTap(double point, int64_t size)
{
    // Inside the clamp, truncation is the floor.
    const int64_t lower = ClampToInteger(point, size - 1);
    // Point 2.25 gives lower 2 and weight 0.75 * 256 = 192. Outside 0 to 256 the point lies beside
    // the image, and the whole weight goes to the clamped pixel.
    const double w = (static_cast<double>(lower) + 1.0 - point) * 256.0;
    AxisTap tap;
    tap.lower = static_cast<int32_t>(lower);
    tap.upper = static_cast<int32_t>(std::min<int64_t>(lower + 1, size - 1));
    tap.weight = (w >= 0.0 && w <= 256.0) ? static_cast<int32_t>(w) : 256;
    return tap;
}

void FindCopyRuns(SampleAxes& axes)
{
    const size_t n = axes.columns.size();
    axes.copyRun.assign(n, 0);
    axes.hasCopyRuns = false;
    if (axes.transposed)
        return;
    // Backwards, because each run extends the one to its right: whole taps at 4, 5, 6, 9 give 3,
    // 2, 1, 1.
    for (size_t x = n; x-- > 0;) {
        const AxisTap& tap = axes.columns[x];
        if (!IsWholeTap(tap))
            continue;
        const bool continues
            = x + 1 < n && IsWholeTap(axes.columns[x + 1]) && axes.columns[x + 1].lower == tap.lower + 1;
        axes.copyRun[x] = 1 + (continues ? axes.copyRun[x + 1] : 0);
        axes.hasCopyRuns = true;
    }
}

void FillColumnLanes(SampleAxes& axes)
{
    constexpr size_t kLanes = 8;
    const size_t n = axes.columns.size();
    axes.columnLower.resize(n);
    axes.columnUpper.resize(n);
    axes.columnWeightLanes.resize(n);
    int64_t largest = 0;
    for (size_t x = 0; x < n; ++x) {
        axes.columnLower[x] = axes.columns[x].lower;
        axes.columnUpper[x] = axes.columns[x].upper;
        // 256 * 128 is 0x8000: the lanes are bit patterns.
        axes.columnWeightLanes[x]
            = static_cast<int32_t>(static_cast<uint32_t>(axes.columns[x].weight) * 128U * 0x10001U);
        largest = std::max<int64_t>(largest, axes.columns[x].upper);
    }
    // Needed for transposed layers too, whose column taps are source rows, hence set before the
    // return below.
    axes.rowOffsetsFit = (largest + 1) * axes.stride <= int64_t{1} << 31;
    axes.window.assign(n, SampleAxes::kScattered);
    if (axes.transposed)
        return;
    // The last seven columns start no full group of eight and stay kScattered.
    for (size_t x = 0; x + kLanes <= n; ++x) {
        int32_t first = axes.columns[x].lower;
        int32_t last = axes.columns[x].upper;
        bool pairs = true;
        for (size_t k = 0; k < kLanes; ++k) {
            const AxisTap& tap = axes.columns[x + k];
            first = std::min(first, tap.lower);
            last = std::max(last, tap.upper);
            pairs = pairs && tap.upper == tap.lower + 1;
        }
        // The load stays inside the row's stride.
        if (first >= 0 && last - first < static_cast<int32_t>(kLanes)
            && first + static_cast<int64_t>(kLanes) <= axes.stride)
            axes.window[x] = first;
        else if (pairs)
            axes.window[x] = SampleAxes::kPairs;
    }
}

} // namespace KETA
