// The geometry of a pixel buffer: stride, bytes per pixel, width and height, in
// that order. Pixel (x, y) starts at byte y * stride + x * bytesPerPixel.
#pragma once

#include <cstdint>

namespace KETA {

struct ImageFormat {
    int32_t stride = 0;
    int32_t bytesPerPixel = 0;
    int32_t width = 0;
    int32_t height = 0;

    friend bool operator==(const ImageFormat&, const ImageFormat&) = default;

    // Bytes a buffer of this format holds (height * stride), in 64 bits so that
    // no peer-given geometry can wrap it.
    int64_t ByteCount() const { return static_cast<int64_t>(height) * stride; }
};

} // namespace KETA
