// JPEG decoding of live-view frames and status images: any bytes decode to a
// whole RGBA frame within the pixel budget, or stay compressed.
#include "fuzz/FuzzEnvironment.h"
#include "imaging/Frame.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > size_t(INT32_MAX))
        return 0;
    Frame frame;
    frame.SetData(data, int32_t(size), true);
    frame.SetCompressed(1);
    frame.Decompress();
    if (frame.IsCompressed() == 0) {
        const int64_t pixels = int64_t(frame.GetWidth()) * frame.GetHeight();
        qvxfuzz::Check(pixels > 0 && pixels <= Frame::kMaxJpegPixels);
        qvxfuzz::Check(frame.GetBytesPerPixel() == 4 && int64_t(frame.GetLength()) == pixels * 4);
    }
    return 0;
}
