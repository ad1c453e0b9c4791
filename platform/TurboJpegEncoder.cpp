/*
 * Compresses packed pixels to JPEG with 4:2:0 chroma through a TurboJPEG handle, and reports each
 * failure as an empty vector.
 */
#include "platform/TurboJpegEncoder.h"

#include <cstddef>

TurboJpegEncoder::TurboJpegEncoder()
    : compressor(TurboJpegHandle::Compressor())
{}

std::vector<uint8_t> TurboJpegEncoder::Encode(
    const uint8_t* pixels, int width, int height, int bytesPerPixel, int quality)
{
    if (!compressor || pixels == nullptr || width <= 0 || height <= 0
        || (bytesPerPixel != 3 && bytesPerPixel != 4))
        return {};
    // A buffer of the worst-case size, so TurboJPEG never allocates one of its own.
    std::vector<uint8_t> jpeg(tjBufSize(width, height, TJSAMP_420));
    unsigned char* out = jpeg.data();
    // In: the room in the buffer. Out: the bytes written, to which the vector is then cut.
    unsigned long size = jpeg.size();
    const int format = bytesPerPixel == 3 ? TJPF_RGB : TJPF_RGBA;
    if (tjCompress2(compressor.Get(), pixels, width, width * bytesPerPixel, height, format, &out, &size,
            TJSAMP_420, quality, TJFLAG_NOREALLOC)
        != 0)
        return {};
    jpeg.resize(size);
    return jpeg;
}

std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality)
{
    // Encode sees only a pointer, so the length is checked here; widening first keeps the product
    // from overflowing int.
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3)
        return {};
    return TurboJpegEncoder().Encode(rgb.data(), width, height, 3, quality);
}
