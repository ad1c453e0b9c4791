/*
 * Turns the raw frames of a device into a ring of opaque RGBA frames that all have one format. The
 * first usable frame fixes that format in OnFrame; later frames that match go straight into the
 * ring, and others pass through a pipeline that is kept for as long as the same odd format keeps
 * coming. Work on incoming frames is serialized by frameLock, while readers reach the ring and the
 * format without it. The preview streamer is one such reader, with the device itself as its
 * source.
 */
#include "CaptureDevice/ICaptureDevice.h"

#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "imaging/ImageBounds.h"
#include "imaging/StatusPictures.h"

namespace {

constexpr int32_t kRgbaBytes = 4;
constexpr uint8_t kOpaque = 255;

// Stride is part of the format, so two frames of equal width and height but different row lengths
// do not compare equal.
KETA::ImageFormat FormatOf(const Frame& frame)
{
    return {frame.GetStride(), frame.GetBytesPerPixel(), frame.GetWidth(), frame.GetHeight()};
}

// Raw RGBA whose rows lie exactly in its data, within the side bound: what
// the pipeline and every reader of the ring can take.
bool IsUsable(const Frame& frame)
{
    const KETA::ImageFormat format = FormatOf(frame);
    // The length must match exactly: 640 x 480 with rows of 2560 bytes needs 1,228,800 bytes, and
    // a frame with one byte more or less is refused.
    return frame.GetData() != nullptr && frame.IsCompressed() == 0 && format.bytesPerPixel == kRgbaBytes
        && KETA::IsWithinSideBound(format.width, format.height) && KETA::HasRowGeometry(format)
        && format.ByteCount() == frame.GetLength();
}

} // namespace

ICaptureDevice::ICaptureDevice()
    : gazeCorrectionAvailable(GlobalSettings::IsGazeCorrectionAvailable())
    , backgroundBlurAvailable(GlobalSettings::IsBackgroundBlurAvailable())
{
    previewStreamer.SetKind(StreamerKind::CameraPreview);
    previewStreamer.SetSource(this);
}

ICaptureDevice::~ICaptureDevice()
{
    // By now the derived part is gone, so this stop cannot stand in for the one the derived
    // destructor makes.
    StopPreview();
}

std::string ICaptureDevice::GetId()
{
    // Read once, so both halves agree even if SetDeviceId runs meanwhile: "cam" gives "cam.cam".
    const std::string id = GetDeviceId();
    return id + "." + id;
}

FrameLoan ICaptureDevice::AcquireFrame(int32_t* lastIndex, bool onlyNew)
{
    return ring.AcquireFrame(lastIndex, onlyNew);
}

KETA::ImageFormat ICaptureDevice::GetFormat()
{
    // The acquire pairs with the release in OnFrame: whoever sees the flag raised also sees all
    // the numbers of the format.
    return formatFixed.load(std::memory_order_acquire) ? format : KETA::ImageFormat{};
}

int32_t ICaptureDevice::GetFps()
{
    return GlobalSettings::GetStreamFps();
}

int32_t ICaptureDevice::GetSourceType()
{
    return static_cast<int32_t>(FrameSourceType::CaptureDevice);
}

void ICaptureDevice::StartPreview()
{
    // Set at each start, because the device id is not yet known when the constructor sets up the
    // streamer.
    previewStreamer.SetId(GetId());
    previewStreamer.Start();
}

void ICaptureDevice::StopPreview()
{
    previewStreamer.Stop();
}

std::string ICaptureDevice::GetDeviceId() const
{
    ScopedLock lock(idMutex);
    // Returns a copy, as a reference would let the caller read the string unlocked while
    // SetDeviceId changes it.
    return deviceId;
}

void ICaptureDevice::SetDeviceId(const std::string& id)
{
    ScopedLock lock(idMutex);
    deviceId = id;
}

void ICaptureDevice::OnFrame(std::unique_ptr<Frame> frame)
{
    ScopedLock lock(frameLock);
    // Checked before the format is fixed, so a bad first frame cannot settle the output size for
    // the life of the device.
    if (!frame || !IsUsable(*frame)) {
        Logger::Log("ICaptureDevice::OnFrame: unusable frame of " + GetDeviceId() + " dropped", kLogWarning);
        return;
    }
    // Relaxed is enough here, since the flag is only written under frameLock, which this thread
    // holds.
    if (!formatFixed.load(std::memory_order_relaxed)) {
        format = FormatOf(*frame);
        formatFixed.store(true, std::memory_order_release);
    }
    if (FormatOf(*frame) == format) {
        // The camera delivers the fixed format again, so the pipeline and its source frame are
        // freed; the next odd frame builds them anew.
        ForgetFit();
        frame->SetAlpha(kOpaque);
        ring.PushFrame(std::move(frame));
        LogFps();
        return;
    }
    PushFitted(std::move(frame));
}

void ICaptureDevice::PushFitted(std::unique_ptr<Frame> frame)
{
    // The no-device picture is fitted once for all devices of this size.
    std::unique_ptr<Frame> output = StatusPictures::Fitted(
        *frame, format, true, [this, &frame]() REQUIRES(frameLock) { return RenderFitted(*frame); });
    // Nothing is pushed then, so the ring keeps what it had.
    if (!output)
        return;
    ring.PushFrame(std::move(output));
    LogFps();
}

std::unique_ptr<Frame> ICaptureDevice::RenderFitted(const Frame& frame)
{
    if (!PrepareFit(frame))
        return nullptr;
    // Same format, so the same length: the source frame is reused as it is.
    fitSource->SetData(frame.GetData(), frame.GetLength(), false);
    std::unique_ptr<Frame> output = Frame::Zeroed(format);
    // A failed render leaves the output black, which goes out all the same.
    fitPipeline->Render(output.get(), 0);
    // The output started as zeros, alpha included, so parts that the render did not draw would
    // otherwise be transparent.
    output->SetAlpha(kOpaque);
    return output;
}

bool ICaptureDevice::PrepareFit(const Frame& frame)
{
    // The pipeline is compiled for its source's whole format, stride included.
    if (fitPipeline && fitSource && FormatOf(*fitSource) == FormatOf(frame))
        return true;
    // The old pair goes before the new one is built. If building fails, both stay empty and the
    // next odd frame tries again.
    ForgetFit();
    auto source = std::make_unique<Frame>();
    // Copied for the format, which is read back below; the pixels are set for each frame in
    // RenderFitted.
    source->CopyFrom(&frame);
    source->Clear();
    auto pipeline = std::make_unique<KETA::DirectPipeline>();
    KETA::SourceParams params;
    params.format = FormatOf(*source);
    // The whole source is mapped to the whole output, whose sides run from 0 to 1 whatever its
    // size.
    params.source = {0, 0, params.format.width, params.format.height};
    params.target = {0.0, 0.0, 1.0, 1.0};
    try {
        if (pipeline->AddSource(source.get(), params, 0) == KETA::DirectPipeline::kAdded
            && pipeline->Compile(format) == KETA::DirectPipeline::kCompiled) {
            // The pipeline was given the source's bare address, which stays the same when
            // ownership moves, so the two must be kept and dropped together.
            fitSource = std::move(source);
            fitPipeline = std::move(pipeline);
            return true;
        }
    } catch (const char* error) {
        Logger::Log(std::string("ICaptureDevice::OnFrame: ") + error, kLogError);
        return false;
    }
    Logger::Log("ICaptureDevice::OnFrame: unable to fit a frame of " + GetDeviceId(), kLogError);
    return false;
}

void ICaptureDevice::ForgetFit()
{
    fitPipeline.reset();
    fitSource.reset();
}

void ICaptureDevice::LogFps()
{
    ++frameCount;
    // Looked at only when a frame is pushed, so a device that delivers nothing logs nothing. At an
    // even 30 frames a second the 30th frame falls on 1000 ms, which is not yet over, and the 31st
    // logs the count.
    if (fpsStopwatch.ElapsedMs() <= 1000)
        return;
    Logger::Log("ICaptureDevice::LogFps: " + GetDeviceId() + " fps: " + std::to_string(frameCount), kLogInfo);
    frameCount = 0;
    fpsStopwatch.Start();
}
