#include "platform/kpxkit/JpegCompressor.h"

#include <turbojpeg.h>

namespace kpxsim {
namespace {

constexpr int kQuality = 85;

} // namespace

void JpegCompressor::HandleCloser::operator()(void* closing) const
{
    tjDestroy(closing);
}

JpegCompressor::JpegCompressor()
    : handle(tjInitCompress())
{}

bool JpegCompressor::Compress(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* jpeg)
{
    if (!handle || width <= 0 || height <= 0)
        return false;
    // Compressing into a buffer of the worst-case size saves TurboJPEG's own
    // allocation and a copy.
    jpeg->resize(tjBufSize(width, height, TJSAMP_420));
    unsigned char* out = jpeg->data();
    unsigned long length = jpeg->size();
    if (tjCompress2(handle.get(), rgb, width, 0, height, TJPF_RGB, &out, &length, TJSAMP_420, kQuality,
            TJFLAG_NOREALLOC)
        != 0) {
        jpeg->clear();
        return false;
    }
    jpeg->resize(length);
    return true;
}

} // namespace kpxsim
