// Frame messages as a peer may send them to an input stream's port: the first
// byte splits the rest into two messages, sent one after the other. Each is
// answered "success"; afterwards the stream holds nothing, or a whole tight
// RGBA frame of its own format of at most 4096 x 4096 pixels.
#include "fuzz/FuzzEnvironment.h"
#include "imaging/ImageBounds.h"
#include "scene/InputStream.h"
#include "scene/RawFrameMessage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

void CheckHeld(InputStream& stream)
{
    int32_t lastIndex = 0;
    const FrameLoan frame = stream.AcquireFrame(&lastIndex, false);
    if (!frame) {
        qvxfuzz::Check(!stream.HasFrameSize());
        return;
    }
    const KETA::ImageFormat geometry{
        frame->GetStride(), frame->GetBytesPerPixel(), frame->GetWidth(), frame->GetHeight()};
    qvxfuzz::Check(geometry == stream.GetFormat() && geometry.bytesPerPixel == 4
        && geometry.stride == geometry.width * 4 && KETA::IsWithinFrameBound(geometry.width, geometry.height)
        && geometry.ByteCount() == frame->GetLength());
}

void Deliver(InputStream& stream, const uint8_t* data, size_t length)
{
    qvxfuzz::Check(stream.OnFramePortMessage(data, length) == RawFrameMessage::SuccessReply());
    CheckHeld(stream);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvxfuzz::Environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t firstLength = std::min<size_t>(size_t(data[0]) * 4, size - 1);
    InputStream stream;
    Deliver(stream, data + 1, firstLength);
    Deliver(stream, data + 1 + firstLength, size - 1 - firstLength);
    return 0;
}
