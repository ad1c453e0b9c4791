// The placement of one source in a composition: the part of its buffer that is
// shown, how it is turned and mirrored, and where it lands in the output. Every
// scene source slot holds one; a pipeline keeps its own copy per layer.
#pragma once

#include "imaging/ImageFormat.h"

#include <cstdint>

namespace KETA {

// A rectangle in source pixels.
struct PixelRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// A rectangle in fractions (0 to 1) of the output's width and height.
struct NormalizedRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    friend bool operator==(const NormalizedRect&, const NormalizedRect&) = default;
};

struct SourceParams {
    PixelRect source;
    ImageFormat format;
    // Quarter turns clockwise in the two low bits, plus 4 when mirrored left to
    // right before turning; codes outside 1 to 7 act as 0.
    int32_t orientation = 0;
    NormalizedRect target;
    // Whole-number mapping and nearest-pixel sampling (screen captures).
    bool pixelExact = false;

    friend bool operator==(const SourceParams&, const SourceParams&) = default;
};

} // namespace KETA
