// The limits every image size from outside (a JPEG header, a peer's frame
// message, a file) is held to before anything is allocated for it.
#pragma once

#include "imaging/ImageFormat.h"

#include <cstdint>
#include <limits>
#include <string>

namespace KETA {

// Largest accepted width or height. At 4 bytes per pixel the largest image
// (16384 x 16384 x 4 = 1 GiB) still fits a 32-bit byte count.
inline constexpr int32_t kMaxImageSide = 16384;

// Width and height are positive and within kMaxImageSide.
constexpr bool IsWithinSideBound(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide;
}

// The most pixels of a frame the service handles (4096 x 4096): what a JPEG is
// decoded to at most, and what a saved size may fix. A header or a file may
// claim any size, and a few bytes can claim a gigabyte.
inline constexpr int64_t kMaxFramePixels = int64_t{4096} * 4096;

// Within the side bound and kMaxFramePixels.
constexpr bool IsWithinFrameBound(int64_t width, int64_t height)
{
    return IsWithinSideBound(width, height) && width * height <= kMaxFramePixels;
}

// "W x H dropped: more than 4096 x 4096 pixels", the end of the one warning
// that a frame past kMaxFramePixels costs.
inline std::string FrameBoundExcess(int64_t width, int64_t height)
{
    return std::to_string(width) + " x " + std::to_string(height) + " dropped: more than 4096 x 4096 pixels";
}

// `bytes` can be held in a 32-bit length.
constexpr bool FitsInt32Length(int64_t bytes)
{
    return bytes >= 0 && bytes <= std::numeric_limits<int32_t>::max();
}

// Positive sizes, and each row holds at least width pixels.
constexpr bool HasRowGeometry(const ImageFormat& format)
{
    return format.width > 0 && format.height > 0 && format.bytesPerPixel > 0
        && format.stride >= static_cast<int64_t>(format.width) * format.bytesPerPixel;
}

// Raw pixels of `format` lie inside a buffer of `length` bytes: its rows are
// whole and every row ends inside the buffer.
constexpr bool FitsInBuffer(const ImageFormat& format, int64_t length)
{
    return HasRowGeometry(format) && format.ByteCount() <= length;
}

} // namespace KETA
