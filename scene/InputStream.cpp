/*
 * Takes raw RGBA frames, from the stream's port or straight through OnFrame, and keeps them in a
 * ring that readers borrow from with AcquireFrame. A port message is parsed, bounded and
 * converted; OnFrame then checks the frame, fits it to the stream's aspect, stores it and
 * announces the first one. The published format doubles as state: a zero width or height means
 * that no frame has come since creation or the last emptying, so the next one counts as first. The
 * framesHidden flag goes with it and keeps readers away from frames stored earlier.
 */
#include "scene/InputStream.h"

#include "core/GlobalSettings.h"
#include "core/IEventPoster.h"
#include "core/Logger.h"
#include "core/PortNames.h"
#include "imaging/ImageBounds.h"
#include "protobuf/QVXServiceAPI.h"
#include "scene/InputStreamEvent.h"
#include "scene/RawFrameMessage.h"

#include <cstring>
#include <exception>

namespace {

KETA::ImageFormat FormatOf(const Frame& frame)
{
    return {frame.GetStride(), frame.GetBytesPerPixel(), frame.GetWidth(), frame.GetHeight()};
}

// Raw 4-byte pixels whose rows fit the data.
bool IsStorableRgba(const Frame& frame)
{
    const KETA::ImageFormat geometry = FormatOf(frame);
    // Only the bytes the rows need are compared with the buffer length, so a stride wider than
    // width x 4 passes.
    return frame.IsCompressed() == 0 && frame.GetData() != nullptr && geometry.bytesPerPixel == 4
        && KETA::FitsInBuffer(geometry, frame.GetLength());
}

// Within kMaxFramePixels, else one warning.
bool FitsFrameBound(int64_t width, int64_t height)
{
    if (KETA::IsWithinFrameBound(width, height))
        return true;
    Logger::Log("InputStream::OnFrame: frame of " + KETA::FrameBoundExcess(width, height), kLogWarning);
    return false;
}

// A zeroed RGBA frame of `width` x `height` with `frame`'s rows copied in at
// (`column`, `row`); the caller has checked that they fit.
std::unique_ptr<Frame> Boxed(const Frame& frame, int32_t width, int32_t height, int32_t column, int32_t row)
{
    const size_t stride = static_cast<size_t>(width) * 4;
    std::unique_ptr<Frame> boxed = Frame::Zeroed({static_cast<int32_t>(stride), 4, width, height});
    const size_t rowBytes = static_cast<size_t>(frame.GetWidth()) * 4;
    for (int32_t y = 0; y < frame.GetHeight(); ++y) {
        // Source rows advance by the frame's own stride, target rows by the tight one, so any
        // padding at the end of a source row is left behind. The casts to size_t come before the
        // multiplications, which keeps the offsets out of int32.
        const uint8_t* in = frame.GetData() + static_cast<size_t>(y) * static_cast<size_t>(frame.GetStride());
        uint8_t* out
            = boxed->GetData() + static_cast<size_t>(row + y) * stride + static_cast<size_t>(column) * 4;
        std::memcpy(out, in, rowBytes);
    }
    return boxed;
}

} // namespace

int32_t ToApiInputStreamType(InputStreamType type)
{
    switch (type) {
    case InputStreamType::Watermark:
        return qvxapi::APIInputStream::WATERMARK;
    case InputStreamType::Picture:
        return qvxapi::APIInputStream::PICTURE;
    case InputStreamType::ScreenCapture:
        return qvxapi::APIInputStream::SCREEN_CAPTURE;
    }
    return qvxapi::APIInputStream::TYPE_UNSPECIFIED;
}

InputStreamType FromApiInputStreamType(int32_t apiType)
{
    switch (apiType) {
    case qvxapi::APIInputStream::WATERMARK:
        return InputStreamType::Watermark;
    case qvxapi::APIInputStream::SCREEN_CAPTURE:
        return InputStreamType::ScreenCapture;
    default:
        return InputStreamType::Picture;
    }
}

InputStream::InputStream(IEventPoster* eventPoster)
    : events(eventPoster)
{
    Logger::Log("input stream instantiated", kLogDebug);
}

InputStream::~InputStream()
{
    Stop();
    Logger::Log("input stream destroyed", kLogDebug);
}

bool InputStream::Start()
{
    // The old port goes first: its listener could otherwise store a late frame after ForgetFrames
    // and make the stream visible again, and it would still hold the name that the new port asks
    // for.
    port.reset();
    // The id is read here, so SetStreamId has to come before Start; a later change does not move a
    // port that is already open.
    portName = PortName(PortKind::kInputStream, std::to_string(id));
    // A restart discards every frame, a still picture too: the peer sends it again.
    ForgetFrames();
    auto made = std::make_unique<MessagePort>();
    made->SetLocalName(portName);
    made->KeepRequestBuffers(RawFrameMessage::kLargestTaken);
    // Kept only once it serves: a silent port would count as started, and the
    // peer's frames would go to whoever holds the name.
    if (!made->Listen([this](int32_t, RequestBufferPool::Buffer data,
                          size_t length) -> std::optional<std::vector<uint8_t>> {
            // Capturing the bare `this` works because the stream owns the port and closes it
            // before its other members go.
            return OnFramePortMessage(std::move(data), length);
        }))
        return false;
    port = std::move(made);
    return true;
}

void InputStream::Stop()
{
    // Leaving early also protects a stream that was filled from a file and never started: its
    // frame stays visible.
    if (!port)
        return;
    port.reset();
    if (!IsSingleFrame())
        ForgetFrames();
}

void InputStream::ForgetFrames()
{
    // Hidden rather than cleared: a cleared ring writes its next frame into
    // slot 0, which a scene may still be reading, and the frame would be lost.
    framesHidden = true;
    // Only the size is zeroed, which is all HasFrameSize looks at; the stride and pixel size keep
    // their old values until the next first frame replaces the whole format.
    KETA::ImageFormat empty = GetFormat();
    empty.width = 0;
    empty.height = 0;
    PublishFormat(empty);
}

std::vector<uint8_t> InputStream::OnFramePortMessage(const uint8_t* data, size_t length)
{
    return OnFramePortMessage(RawFrameMessage::Copy(data, length), length);
}

std::vector<uint8_t> InputStream::OnFramePortMessage(RequestBufferPool::Buffer data, size_t length)
{
    try {
        const auto message = RawFrameMessage::Parse(data.get(), length);
        // The bound is tested on the parsed message, before conversion, so no RGBA frame is made
        // from an oversized one.
        if (message && message->FitsFrameBound("InputStream::OnFramePortMessage"))
            OnFrame(message->ToRgbaFrame(std::move(data)));
    } catch (const std::exception& error) {
        Logger::Log(
            std::string("InputStream::OnFramePortMessage: frame dropped: ") + error.what(), kLogError);
    }
    return RawFrameMessage::SuccessReply();
}

void InputStream::OnFrame(std::unique_ptr<Frame> frame)
{
    if (!frame || !IsStorableRgba(*frame) || !FitsFrameBound(frame->GetWidth(), frame->GetHeight()))
        return;
    // Read before PublishFormat, which changes the answer. With the first frame's own format
    // published, FitToStream finds size and stride equal and hands the frame back untouched, and
    // its divisions have a stream size to work with.
    const bool first = !HasFrameSize();
    if (first)
        PublishFormat(FormatOf(*frame));
    frame = FitToStream(std::move(frame));
    if (!frame)
        return;
    // The flag drops only once the ring has taken the frame; were it cleared earlier, a reader
    // could borrow a picture from before the restart.
    if (ring.PushFrame(std::move(frame)))
        framesHidden = false;
    // Posted after the push, so whoever reacts to the event can already borrow a frame that was
    // stored.
    if (first) {
        if (events != nullptr) {
            auto event = std::make_unique<InputStreamEvent>();
            event->SetInputStreamId(id);
            event->SetEventType(InputStreamEvent::kFrameAvailable);
            events->PostEvent(std::move(event));
        }
    }
    LogFps();
}

std::unique_ptr<Frame> InputStream::FitToStream(std::unique_ptr<Frame> frame)
{
    const KETA::ImageFormat stream = GetFormat();
    const int64_t streamWidth = stream.width;
    const int64_t streamHeight = stream.height;
    const int64_t frameWidth = frame->GetWidth();
    const int64_t frameHeight = frame->GetHeight();
    // A frame of equal size but different stride goes on to the aspect test, where the cross
    // products match and its format is published; readers would otherwise step through its rows
    // with the old stride.
    if (frameWidth == streamWidth && frameHeight == streamHeight && frame->GetStride() == stream.stride)
        return frame;
    // The aspects compared as cross products: exact, and no int32 can overflow them.
    const int64_t streamCross = streamWidth * frameHeight;
    const int64_t frameCross = frameWidth * streamHeight;
    // In a 1920x1080 stream a 1280x720 frame gives 1920 x 720 = 1382400 and 1280 x 1080 = 1382400,
    // so the stream simply becomes 1280x720.
    if (streamCross == frameCross) {
        PublishFormat(FormatOf(*frame));
        return frame;
    }
    // The frame is never scaled; one side of the box grows. In a 1920x1080 stream, a 960x720 frame
    // gives crosses 1382400 and 1036800, so the width becomes 1382400 / 1080 = 1280. A 1920x800
    // frame gives 1536000 and 2073600, so the height becomes 2073600 / 1920 = 1080.
    int64_t width = frameWidth;
    int64_t height = frameHeight;
    if (streamCross < frameCross)
        height = frameCross / streamWidth; // wider: bars above and below
    else
        width = streamCross / streamHeight; // taller: bars left and right
    // Boxed, a thin row of a peer could claim gigabytes.
    if (width < frameWidth || height < frameHeight || !FitsFrameBound(width, height))
        return nullptr;
    // Half of the surplus goes before the picture: (1280 - 960) / 2 = 160 columns. An odd surplus
    // leaves its extra pixel on the right or at the bottom.
    const auto column = static_cast<int32_t>((width - frameWidth) / 2);
    const auto row = static_cast<int32_t>((height - frameHeight) / 2);
    auto boxed = Boxed(*frame, static_cast<int32_t>(width), static_cast<int32_t>(height), column, row);
    // The box becomes the stream's size, so a further 960x720 frame is measured against 1280x720
    // and again gets a 1280x720 box.
    PublishFormat(FormatOf(*boxed));
    return boxed;
}

void InputStream::PublishFormat(const KETA::ImageFormat& frameFormat)
{
    ScopedLock lock(formatMutex);
    Format() = frameFormat;
}

KETA::ImageFormat InputStream::GetFormat()
{
    ScopedLock lock(formatMutex);
    return Format();
}

bool InputStream::HasFrameSize() const
{
    ScopedLock lock(formatMutex);
    const KETA::ImageFormat& known = Format();
    return known.width > 0 && known.height > 0;
}

void InputStream::LogFps()
{
    ++fpsCount;
    // Time is looked at only when a frame arrives, so after a pause the figure averages over the
    // pause as well. For example, 61 frames in 1016 ms log 61000 / 1016 = 60. The early return
    // also rules out a division by zero.
    const int32_t elapsed = fpsStamp.ElapsedMs();
    if (elapsed <= 1000)
        return;
    const int64_t fps = static_cast<int64_t>(fpsCount) * 1000 / elapsed;
    Logger::Log("InputStream::LogFps: InputStream (" + std::to_string(id) + ") fps: " + std::to_string(fps),
        kLogInfo);
    fpsCount = 0;
    fpsStamp.Start();
}

std::string InputStream::GetId()
{
    return std::to_string(id);
}

bool InputStream::IsSingleFrame()
{
    // A watermark counts as a single frame whatever the flag says, so Stop keeps its picture.
    return IsWatermark() || singleFrame;
}

bool InputStream::IsWatermark()
{
    return type == InputStreamType::Watermark;
}

bool InputStream::IsScreenCapture()
{
    return type == InputStreamType::ScreenCapture;
}

FrameLoan InputStream::AcquireFrame(int32_t* lastIndex, bool)
{
    if (framesHidden)
        return {};
    // The caller's wish for new frames only is ignored; passing false lets the same picture be
    // lent again.
    return ring.AcquireFrame(lastIndex, false);
}

int32_t InputStream::GetFps()
{
    // This is the configured streaming rate, not the one LogFps measures.
    return GlobalSettings::GetStreamFps();
}

int32_t InputStream::GetSourceType()
{
    return static_cast<int32_t>(FrameSourceType::InputStream);
}
