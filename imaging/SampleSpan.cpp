#include "imaging/SampleSpan.h"

#include "imaging/Geometry.h"

#include <algorithm>

namespace KETA {

AxisTap BilinearTap(double point, int64_t size)
{
    // Inside the clamp, truncation is the floor.
    const int64_t lower = ClampToInteger(point, size - 1);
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
    if (axes.transposed)
        return;
    for (size_t x = n; x-- > 0;) {
        const AxisTap& tap = axes.columns[x];
        if (!IsWholeTap(tap))
            continue;
        const bool continues
            = x + 1 < n && IsWholeTap(axes.columns[x + 1]) && axes.columns[x + 1].lower == tap.lower + 1;
        axes.copyRun[x] = 1 + (continues ? axes.copyRun[x + 1] : 0);
    }
}

} // namespace KETA
