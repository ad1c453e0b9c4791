// Tiny RGBA pictures for the compositor tests: built pixel by pixel in the
// test, read back pixel by pixel.
#pragma once

#include "imaging/SimpleImageBuffer.h"
#include "imaging/SourceParams.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>

namespace qvxtest {

// Four bytes in the order of the picture data, with no padding. The helpers below copy a pixel as
// these 4 bytes, so neither the order nor the size may change.
struct Rgba {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;

    friend bool operator==(const Rgba&, const Rgba&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Rgba& p)
    {
        // The casts print numbers; a uint8_t would go out as a character.
        return out << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
    }
};

inline KETA::ImageFormat RgbaFormat(int32_t width, int32_t height)
{
    // The fields are stride, bytes per pixel, width and height. Rows have no padding: 3 pixels
    // give a stride of 12.
    return {4 * width, 4, width, height};
}

inline void WritePixels(KETA::IImageBuffer& buffer, const std::function<Rgba(int32_t x, int32_t y)>& fill)
{
    const KETA::ImageFormat format = *buffer.GetFormat();
    // Pixels may be touched only between the lock and Unlock, which takes the same pointer back.
    uint8_t* data = buffer.LockWrite(format);
    for (int32_t y = 0; y < format.height; ++y) {
        for (int32_t x = 0; x < format.width; ++x) {
            const Rgba p = fill(x, y);
            // Rows are stepped by the stride of the buffer's format, so this also holds for
            // buffers with padded rows.
            std::memcpy(data + y * format.stride + x * 4, &p, 4);
        }
    }
    buffer.Unlock(data);
}

inline std::unique_ptr<KETA::SimpleImageBuffer> MakeImage(
    int32_t width, int32_t height, bool isStatic, const std::function<Rgba(int32_t x, int32_t y)>& fill)
{
    // The format and the static flag are fixed here, and the pixels are filled in once before the
    // caller gets the image.
    auto image = std::make_unique<KETA::SimpleImageBuffer>(RgbaFormat(width, height), isStatic);
    WritePixels(*image, fill);
    return image;
}

inline std::unique_ptr<KETA::SimpleImageBuffer> MakeOutput(int32_t width, int32_t height)
{
    return std::make_unique<KETA::SimpleImageBuffer>(RgbaFormat(width, height), false);
}

inline Rgba PixelAt(KETA::IImageBuffer& buffer, int32_t x, int32_t y)
{
    const KETA::ImageFormat format = *buffer.GetFormat();
    const uint8_t* data = buffer.LockRead(format);
    Rgba p;
    // The pixel is copied out before the unlock, so the result does not depend on the buffer any
    // more.
    std::memcpy(&p, data + y * format.stride + x * 4, 4);
    buffer.Unlock(data);
    return p;
}

inline void SetPixel(KETA::IImageBuffer& buffer, int32_t x, int32_t y, Rgba p)
{
    const KETA::ImageFormat format = *buffer.GetFormat();
    uint8_t* data = buffer.LockWrite(format);
    std::memcpy(data + y * format.stride + x * 4, &p, 4);
    buffer.Unlock(data);
}

// The whole of `image` placed at `target`.
inline KETA::SourceParams Placement(
    KETA::IImageBuffer& image, KETA::NormalizedRect target = {0.0, 0.0, 1.0, 1.0}, int32_t orientation = 0)
{
    KETA::SourceParams params;
    params.format = *image.GetFormat();
    // The source rectangle counts pixels of the image, whereas the target counts fractions of the
    // output, with 1.0 for its full width or height.
    params.source = {0, 0, params.format.width, params.format.height};
    params.orientation = orientation;
    params.target = target;
    return params;
}

inline constexpr Rgba kBlack{0, 0, 0, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};
inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kBlue{0, 0, 255, 255};
// Transparent black, the value of an output pixel that was cleared and not drawn; kBlack differs
// from it in alpha alone.
inline constexpr Rgba kNothing{0, 0, 0, 0};

} // namespace qvxtest
