// The loops over one span of a straight or transposed layer, shared by every
// set of remap kernels: `Ops` gives the per-pixel operations (taps, bilinear
// and nearest samples, blending) for one instruction set. Each kernel file
// instantiates them with its own Ops in an unnamed namespace, so code built for
// different instruction sets never merges.
#pragma once

#include "imaging/PixelWord.h"
#include "imaging/RemapKernels.h"
#include "imaging/SampleSpan.h"

#include <algorithm>
#include <cstring>

namespace KETA {

// The sample weights of every column weight for one row weight.
struct SpanRowWeights {
    explicit SpanRowWeights(int32_t wy)
        : packed(RemapKernels::SampleWeightTable().packed[static_cast<size_t>(wy)].data())
        , heaviest(RemapKernels::SampleWeightTable().heaviest[static_cast<size_t>(wy)].data())
    {}
    const uint64_t* packed;
    const uint8_t* heaviest;
};

template <typename Ops>
void DrawStraightSpan(const SampleAxes& axes, const SampleSpan& span, const uint8_t* source, uint8_t* target,
    bool bilinear, bool blend)
{
    const AxisTap& rowTap = axes.rows[span.row];
    const uint8_t* rowA = source + rowTap.lower * axes.stride * 4;
    const uint8_t* rowB = source + rowTap.upper * axes.stride * 4;
    const typename Ops::RowWeights weights(rowTap.weight);
    const bool wholeRow = IsWholeTap(rowTap);
    for (uint32_t i = 0; i < span.count;) {
        const size_t column = span.column + i;
        const int64_t pixel = span.target + i;
        if (wholeRow && axes.copyRun[column] > 0) {
            // The whole weight on one source pixel per output pixel, consecutively.
            const auto run = std::min<uint32_t>(static_cast<uint32_t>(axes.copyRun[column]), span.count - i);
            const uint8_t* from = rowA + static_cast<int64_t>(axes.columns[column].lower) * 4;
            if (blend)
                Ops::BlendRun(target + pixel * 4, from, run);
            else
                std::memcpy(target + pixel * 4, from, static_cast<size_t>(run) * 4);
            i += run;
            continue;
        }
        const AxisTap& c = axes.columns[column];
        const typename Ops::Taps taps = Ops::LoadTaps(rowA, rowB, c.lower, c.upper);
        const uint32_t sample
            = bilinear ? Ops::Bilinear(taps, weights, c.weight) : Ops::Heaviest(taps, weights, c.weight);
        StorePixel(target, pixel, blend ? Ops::Blend(sample, LoadPixel(target, pixel)) : sample);
        ++i;
    }
}

template <typename Ops>
void DrawTransposedSpan(const SampleAxes& axes, const SampleSpan& span, const uint8_t* source,
    uint8_t* target, bool bilinear, bool blend)
{
    // The row's tap is a source column pair; each output column's a source row pair.
    const AxisTap& columnTap = axes.rows[span.row];
    for (uint32_t i = 0; i < span.count; ++i) {
        const AxisTap& r = axes.columns[span.column + i];
        const typename Ops::Taps taps = Ops::LoadTaps(source + r.lower * axes.stride * 4,
            source + r.upper * axes.stride * 4, columnTap.lower, columnTap.upper);
        const typename Ops::RowWeights weights(r.weight);
        const uint32_t sample = bilinear ? Ops::Bilinear(taps, weights, columnTap.weight)
                                         : Ops::Heaviest(taps, weights, columnTap.weight);
        const int64_t pixel = span.target + i;
        StorePixel(target, pixel, blend ? Ops::Blend(sample, LoadPixel(target, pixel)) : sample);
    }
}

} // namespace KETA
