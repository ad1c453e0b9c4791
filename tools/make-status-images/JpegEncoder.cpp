/*
 * Compresses packed RGB pixels in memory to a JPEG with 4:2:0 chroma.
 */
#include "tools/make-status-images/JpegEncoder.h"

#include "imaging/TurboJpegHandle.h"

#include <cstddef>

std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality)
{
    // The size must match exactly: 2 x 2 pixels take 12 bytes.
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3)
        return {};
    TurboJpegHandle encoder = TurboJpegHandle::Compressor();
    if (!encoder)
        return {};
    // A buffer of the worst-case size, so TurboJPEG never allocates one of its own.
    std::vector<uint8_t> jpeg(tjBufSize(width, height, TJSAMP_420));
    unsigned char* out = jpeg.data();
    // Goes in as the buffer's capacity and comes back as the JPEG's length, to which the buffer is
    // then cut.
    unsigned long size = jpeg.size();
    if (tjCompress2(encoder.Get(), rgb.data(), width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_420,
            quality, TJFLAG_NOREALLOC)
        != 0)
        return {};
    jpeg.resize(size);
    return jpeg;
}
