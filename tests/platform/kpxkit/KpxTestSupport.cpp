/*
 * Implements the shared test helpers as thin layers over the SDK's C calls and TurboJPEG. The SDK
 * helpers hand error codes back instead of asserting, so a test can expect a failure as easily as
 * a success. DownloadOnce releases the refs it creates, while ListCameras leaves the camera refs
 * to its caller.
 */
#include "tests/platform/kpxkit/KpxTestSupport.h"

#include <turbojpeg.h>

#include <memory>

namespace kpxtest {

std::vector<KpxCameraRef> ListCameras()
{
    KpxCameraListRef list = nullptr;
    if (KpxGetCameraList(&list) != KPX_ERR_OK)
        return {};
    int32_t count = 0;
    std::vector<KpxCameraRef> refs;
    if (KpxGetChildCount(list, &count) == KPX_ERR_OK) {
        for (int32_t i = 0; i < count; ++i) {
            KpxBaseRef child = nullptr;
            // A child that cannot be fetched is left out, so the result can be shorter than count.
            if (KpxGetChildAtIndex(list, i, &child) == KPX_ERR_OK)
                refs.push_back(child);
        }
    }
    // Just the list is released; the camera refs stay in use by the callers after this.
    KpxRelease(list);
    return refs;
}

// Callers must keep x and y inside the image. With a width of 160, pixel (4, 80) starts at byte
// (80 * 160 + 4) * 3 = 38412. The result is 0xRRGGBB.
uint32_t DecodedImage::Pixel(int x, int y) const
{
    const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

bool DecodeJpeg(const void* data, uint64_t length, DecodedImage* image)
{
    // Frees the decompressor on every return path; unique_ptr does not call its deleter when the
    // handle is null.
    const std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
    auto* bytes = static_cast<const unsigned char*>(data);
    int subsampling = 0;
    int colourspace = 0;
    if (!handle
        || tjDecompressHeader3(
               handle.get(), bytes, length, &image->width, &image->height, &subsampling, &colourspace)
            != 0)
        return false;
    // The header gives the size, so the buffer can be allocated before the body is decoded. Rows
    // are packed without padding, as Pixel's arithmetic needs.
    image->rgb.resize(static_cast<size_t>(image->width) * image->height * 3);
    return tjDecompress2(handle.get(), bytes, length, image->rgb.data(), image->width, image->width * 3,
               image->height, TJPF_RGB, 0)
        == 0;
}

// Each step runs only if the one before it succeeded, and the first error is returned. On failure
// jpeg keeps its old content.
KpxError DownloadOnce(KpxCameraRef camera, std::vector<uint8_t>* jpeg)
{
    KpxStreamRef stream = nullptr;
    KpxEvfImageRef image = nullptr;
    KpxError code = KpxCreateMemoryStream(0, &stream);
    if (code == KPX_ERR_OK)
        code = KpxCreateEvfImageRef(stream, &image);
    if (code == KPX_ERR_OK)
        code = KpxDownloadEvfImage(camera, image);
    if (code == KPX_ERR_OK) {
        const void* pointer = nullptr;
        uint64_t length = 0;
        KpxGetPointer(stream, &pointer);
        KpxGetLength(stream, &length);
        const auto* bytes = static_cast<const uint8_t*>(pointer);
        // Copies the bytes while the stream is still held, because the pointer belongs to it. An
        // empty frame has length 0 and leaves jpeg empty.
        jpeg->assign(bytes, bytes + length);
    }
    if (image != nullptr)
        KpxRelease(image);
    if (stream != nullptr)
        KpxRelease(stream);
    return code;
}

KpxError SetWord(KpxCameraRef camera, KpxPropertyID property, int32_t value)
{
    // The size of 4 must match int32_t.
    return KpxSetPropertyData(camera, property, 0, 4, &value);
}

KpxError GetWord(KpxCameraRef camera, KpxPropertyID property, int32_t* value)
{
    return KpxGetPropertyData(camera, property, 0, 4, value);
}

} // namespace kpxtest
