#include "platform/kpxkit/SimJpegEncoder.h"

namespace kpxsim {

SimJpegEncoder::SimJpegEncoder()
    : compressor(tjInitCompress(), tjDestroy)
{}

std::vector<uint8_t> SimJpegEncoder::Encode(const uint8_t* rgb, int width, int height, int quality)
{
    if (!compressor || rgb == nullptr || width <= 0 || height <= 0)
        return {};
    // A buffer of the worst-case size, so TurboJPEG never allocates one of its own.
    std::vector<uint8_t> jpeg(tjBufSize(width, height, TJSAMP_420));
    unsigned char* out = jpeg.data();
    unsigned long size = jpeg.size();
    if (tjCompress2(compressor.get(), rgb, width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_420,
            quality, TJFLAG_NOREALLOC)
        != 0)
        return {};
    jpeg.resize(size);
    return jpeg;
}

} // namespace kpxsim
