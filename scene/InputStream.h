// A frame source fed by the settings application (a watermark, a picture or a
// screen capture): raw frames arrive on the stream's own port while it is
// started, or come from its file. Owned by the InputStreamManager by id, which
// hands it where its events go.
#pragma once

#include "core/MessagePort.h"
#include "core/Stopwatch.h"
#include "imaging/Frame.h"
#include "imaging/FrameRing.h"
#include "imaging/IFrameSource.h"
#include "platform/Mutex.h"
#include "platform/RequestBufferPool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Peers see this value plus one (APIInputStream.Type).
enum class InputStreamType : int32_t {
    Watermark = 0,
    Picture = 1,
    ScreenCapture = 2,
};

// The APIInputStream.Type of `type`; TYPE_UNSPECIFIED for a value outside the three.
int32_t ToApiInputStreamType(InputStreamType type);
// WATERMARK and SCREEN_CAPTURE as named, anything else a picture.
InputStreamType FromApiInputStreamType(int32_t apiType);

class IEventPoster;

class InputStream final : public IFrameSource {
public:
    // The first frame's announcement goes to `events` (may be null: nowhere),
    // which must outlive the stream.
    explicit InputStream(IEventPoster* events = nullptr);
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    ~InputStream();

    int32_t GetStreamId() const { return id; }
    void SetStreamId(int32_t streamId) { id = streamId; }
    void SetSingleFrame(bool single) { singleFrame = single; }
    const std::string& GetName() const { return name; }
    void SetName(const std::string& text) { name = text; }
    const std::string& GetDescription() const { return description; }
    void SetDescription(const std::string& text) { description = text; }
    InputStreamType GetType() const { return type; }
    void SetType(InputStreamType streamType) { type = streamType; }

    // Serves ".Tavimo.InputStream.<id>" (replacing an earlier port) with an
    // empty ring: the next frame counts as the first, also for a still picture.
    // False when another server holds the name: the stream is left stopped.
    bool Start();
    // Closes the port; a single-frame stream keeps serving its picture, any
    // other is emptied. Nothing without a port.
    void Stop();
    bool IsStarted() const { return port != nullptr; }
    const std::string& GetPortName() const { return portName; }

    // One request of the stream's port: a raw frame message that passes its
    // checks and kMaxFramePixels goes to OnFrame as tight RGBA; every request
    // is answered "success".
    std::vector<uint8_t> OnFramePortMessage(const uint8_t* data, size_t length);
    // The same for a request whose bytes it may keep: tight RGBA pixels go
    // into the ring where they were received.
    std::vector<uint8_t> OnFramePortMessage(RequestBufferPool::Buffer data, size_t length);
    // Takes one raw RGBA frame into the ring. The first frame fixes the
    // stream's size and is announced; a frame of another aspect is letterboxed
    // or pillarboxed to the stream's, one of the same aspect resizes it. A
    // frame past kMaxFramePixels, as it came or boxed, is dropped with a warning.
    void OnFrame(std::unique_ptr<Frame> frame);
    void LogFps();
    // A frame arrived since creation or the last start (the size is known).
    bool HasFrameSize() const EXCLUDES(formatMutex);

    std::string GetId() override;
    bool IsSingleFrame() override;
    bool IsWatermark() override;
    bool IsScreenCapture() override;
    // Always the newest frame: a still picture is read again at every pass.
    FrameLoan AcquireFrame(int32_t* lastIndex, bool onlyNew) override;
    // The format published last, copied under the format lock.
    KETA::ImageFormat GetFormat() EXCLUDES(formatMutex) override;
    int32_t GetFps() override;
    int32_t GetSourceType() override;

private:
    // The frame to store for `frame`, in the stream's aspect; null (after a
    // warning) when the boxed frame would pass kMaxFramePixels.
    std::unique_ptr<Frame> FitToStream(std::unique_ptr<Frame> frame);
    void PublishFormat(const KETA::ImageFormat& frameFormat) EXCLUDES(formatMutex);
    // The base's `format`, which the base cannot say formatMutex guards: every
    // use goes through here.
    KETA::ImageFormat& Format() REQUIRES(formatMutex) { return format; }
    const KETA::ImageFormat& Format() const REQUIRES(formatMutex) { return format; }
    void ForgetFrames();

    IEventPoster* const events;
    std::atomic<int32_t> id{0};
    std::string name;
    std::string description;
    std::atomic<bool> singleFrame{false};
    std::atomic<InputStreamType> type{InputStreamType::Picture};
    std::string portName;
    FrameRing ring;
    // Set by a start or a stop that empties the stream, until a frame is stored.
    std::atomic<bool> framesHidden{false};
    int32_t fpsCount = 0;
    Stopwatch fpsStamp;
    // Guards the base's `format` (Format()): the port thread writes it while
    // scenes and saves on other threads copy it.
    mutable Mutex formatMutex;
    // Last, so its listener stops before anything it calls into goes.
    std::unique_ptr<MessagePort> port;
};
