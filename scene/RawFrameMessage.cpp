/*
 * Checks, builds and converts messages that carry raw pixels behind a small header. Parse splits
 * the bytes and hands them to FromRows, whose checks are what the conversions to RGBA rely on
 * instead of checking again. Build goes the other way, from a frame to a message. A parsed message
 * only borrows its rows, so the bytes it came from must outlive it unless their buffer is handed
 * to the frame.
 */
#include "scene/RawFrameMessage.h"

#include "core/Logger.h"
#include "imaging/ImageBounds.h"

#include <cstring>
#include <limits>

namespace {

int32_t ReadInt32(const uint8_t* data)
{
    // Copied rather than cast, because the bytes need not be aligned for an int32.
    int32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

void AppendInt32(std::vector<uint8_t>& out, int32_t value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

} // namespace

std::optional<RawFrameMessage> RawFrameMessage::Parse(const uint8_t* data, size_t length)
{
    // Also keeps `length - kHeaderSize` below from wrapping around.
    if (data == nullptr || length <= kHeaderSize)
        return std::nullopt;
    return FromRows(
        ReadInt32(data), ReadInt32(data + 4), ReadInt32(data + 8), data + kHeaderSize, length - kHeaderSize);
}

std::optional<RawFrameMessage> RawFrameMessage::FromRows(
    int32_t width, int32_t height, int32_t bytesPerPixel, const uint8_t* rows, size_t rowsLength)
{
    if (rows == nullptr || rowsLength == 0)
        return std::nullopt;
    // Must come before the modulo and division below: it ensures a height of at least 1.
    if (!KETA::IsWithinSideBound(width, height))
        return std::nullopt;
    if (bytesPerPixel != 3 && bytesPerPixel != 4)
        return std::nullopt;
    const uint64_t rest = rowsLength;
    const auto rowCount = static_cast<uint64_t>(height);
    if (rest % rowCount != 0)
        return std::nullopt;
    // For example, 3848 bytes for 640 x 2 pixels of 3 bytes give a stride of 1924: 1920 bytes of
    // pixels and 4 of padding in each row.
    const uint64_t stride = rest / rowCount;
    if (stride < static_cast<uint64_t>(width) * static_cast<uint64_t>(bytesPerPixel))
        return std::nullopt;
    // Frames keep 32-bit lengths, also once widened to RGBA.
    const uint64_t rgbaBytes = static_cast<uint64_t>(width) * 4 * rowCount;
    // Three-byte rows grow by a third when widened, so both lengths are checked. The bound on
    // `rest` also makes the stride fit its int32 cast below.
    if (rest > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
        || !KETA::FitsInt32Length(static_cast<int64_t>(rgbaBytes)))
        return std::nullopt;
    RawFrameMessage message;
    message.width = width;
    message.height = height;
    message.bytesPerPixel = bytesPerPixel;
    message.stride = static_cast<int32_t>(stride);
    message.rows = rows;
    return message;
}

std::vector<uint8_t> RawFrameMessage::Build(const Frame& frame)
{
    const KETA::ImageFormat geometry{
        frame.GetStride(), frame.GetBytesPerPixel(), frame.GetWidth(), frame.GetHeight()};
    // An empty result is the only sign of failure, so callers must check for it before sending.
    if (frame.IsCompressed() || frame.GetData() == nullptr
        || !KETA::FitsInBuffer(geometry, frame.GetLength()))
        return {};
    const size_t pixelBytes = static_cast<size_t>(geometry.ByteCount());
    std::vector<uint8_t> message;
    message.reserve(kHeaderSize + pixelBytes);
    AppendInt32(message, frame.GetWidth());
    AppendInt32(message, frame.GetHeight());
    AppendInt32(message, frame.GetBytesPerPixel());
    message.insert(message.end(), frame.GetData(), frame.GetData() + pixelBytes);
    return message;
}

std::vector<uint8_t> RawFrameMessage::SuccessReply()
{
    static constexpr char kSuccess[] = "success";
    return std::vector<uint8_t>(kSuccess, kSuccess + sizeof kSuccess);
}

std::unique_ptr<Frame> RawFrameMessage::ToRgbaFrame() const
{
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    std::unique_ptr<Frame> frame = Frame::Raw({static_cast<int32_t>(rowBytes), 4, width, height});
    uint8_t* out = frame->GetData();
    for (int32_t y = 0; y < height; ++y) {
        // Input rows advance by the stride, output rows by their tight width. With 5 pixels of 3
        // bytes and a stride of 16, row 1 is read from byte 16 and written at byte 20.
        const uint8_t* in = rows + static_cast<size_t>(y) * static_cast<size_t>(stride);
        uint8_t* row = out + static_cast<size_t>(y) * rowBytes;
        if (bytesPerPixel == 4) {
            // Copies only the pixels; padding at the end of the input row stays behind.
            std::memcpy(row, in, rowBytes);
            continue;
        }
        for (int32_t x = 0; x < width; ++x) {
            // Pixel 1, for example, goes from bytes 3 to 5 to bytes 4 to 6, with its alpha in byte
            // 7.
            row[4 * x] = in[3 * x];
            row[4 * x + 1] = in[3 * x + 1];
            row[4 * x + 2] = in[3 * x + 2];
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

RequestBufferPool::Buffer RawFrameMessage::Copy(const uint8_t* data, size_t length)
{
    if (data == nullptr || length == 0)
        return nullptr;
    RequestBufferPool::Buffer copy = RequestBufferPool::Unpooled(length);
    std::memcpy(copy.get(), data, length);
    return copy;
}

std::unique_ptr<Frame> RawFrameMessage::ToRgbaFrame(RequestBufferPool::Buffer message) const
{
    const bool tight = bytesPerPixel == 4 && stride == width * 4;
    // The pointer comparison proves that `rows` lies in this very buffer. Anything else falls back
    // to copying, and `message` is then freed on return.
    if (!tight || message == nullptr || rows != message.get() + kHeaderSize)
        return ToRgbaFrame();
    auto frame = std::make_unique<Frame>();
    // The next frame of the port may come in these bytes once this one goes.
    message.get_deleter().Recycle();
    // The deleter has to be marked before this move, since `message` no longer owns the buffer
    // afterwards. The header offset makes the frame's pixels begin at the first row.
    frame->AdoptData(std::move(message), kHeaderSize, stride * height);
    frame->SetGeometry({stride, 4, width, height});
    return frame;
}

bool RawFrameMessage::FitsFrameBound(const std::string& receiver) const
{
    if (KETA::IsWithinFrameBound(width, height))
        return true;
    Logger::Log(receiver + ": frame of " + KETA::FrameBoundExcess(width, height), kLogWarning);
    return false;
}
