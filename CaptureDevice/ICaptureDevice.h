// A video device other than the maker's cameras (a built-in or external camera
// that the platform lists) seen as a frame source: its id, status, the one
// output format fixed by its first frame and a ring of ready RGBA frames into
// which every incoming frame is fitted. The platform part opens, closes, starts
// and stops it; the CaptureDeviceManager creates, holds and deletes it.
#pragma once

#include "imaging/DirectPipeline.h"
#include "imaging/Frame.h"
#include "imaging/FrameRing.h"
#include "imaging/IFrameSource.h"
#include "platform/Mutex.h"
#include "scene/Streamer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

enum class CaptureDeviceStatus : int32_t {
    Closed = 0,
    SessionOpen = 1,
    Streaming = 2,
};

class ICaptureDevice : public IFrameSource {
public:
    ICaptureDevice(const ICaptureDevice&) = delete;
    ICaptureDevice& operator=(const ICaptureDevice&) = delete;
    virtual ~ICaptureDevice();

    // The id twice, joined by a full stop.
    std::string GetId() override;
    bool IsSingleFrame() override { return false; }
    bool IsWatermark() override { return false; }
    bool IsScreenCapture() override { return false; }
    // Every frame lent has alpha 255 in every pixel.
    FrameLoan AcquireFrame(int32_t* lastIndex, bool onlyNew) override;
    // Width 0 until the first frame; once set it never changes.
    KETA::ImageFormat GetFormat() override;
    // The stream frame rate setting, whatever the device delivers.
    int32_t GetFps() override;
    int32_t GetSourceType() override;

    virtual bool OpenSession(const std::string& id) = 0;
    virtual void CloseSession() = 0;
    virtual void StartStreaming() = 0;
    virtual void StopStreaming() = 0;

    // A raw frame from the platform part, the no-device image or a saved
    // size's black frame; the device owns it from now on. The first usable
    // frame fixes the output format; others are fitted into it.
    void OnFrame(std::unique_ptr<Frame> frame) EXCLUDES(frameLock);

    std::string GetDeviceId() const;
    void SetDeviceId(const std::string& id);
    CaptureDeviceStatus GetStatus() const { return status; }
    void SetStatus(CaptureDeviceStatus value) { status = value; }

    bool IsGazeCorrectionEnabled() const { return gazeCorrectionEnabled; }
    void SetGazeCorrectionEnabled(bool enabled) { gazeCorrectionEnabled = enabled; }
    bool IsGazeCorrectionAvailable() const { return gazeCorrectionAvailable; }
    bool IsBackgroundBlurEnabled() const { return backgroundBlurEnabled; }
    void SetBackgroundBlurEnabled(bool enabled) { backgroundBlurEnabled = enabled; }
    bool IsBackgroundBlurAvailable() const { return backgroundBlurAvailable; }

    // Sends the newest frames, one a second, to the settings application's
    // camera preview port of GetId(), until StopPreview.
    void StartPreview();
    void StopPreview();

protected:
    ICaptureDevice();

private:
    void PushFitted(std::unique_ptr<Frame> frame) REQUIRES(frameLock);
    // `frame` fitted into the format with the device's own pipeline; null when none can be made.
    std::unique_ptr<Frame> RenderFitted(const Frame& frame) REQUIRES(frameLock);
    bool PrepareFit(const Frame& frame) REQUIRES(frameLock);
    void ForgetFit() REQUIRES(frameLock);
    void LogFps() REQUIRES(frameLock);

    // `format` (the base's) is written once, before this is raised; readers on
    // other threads see it only once raised.
    std::atomic<bool> formatFixed{false};
    std::atomic<CaptureDeviceStatus> status{CaptureDeviceStatus::Closed};
    // Read by compose threads and streamers while a command or the manager sets it.
    mutable Mutex idMutex;
    std::string deviceId GUARDED_BY(idMutex);
    FrameRing ring;
    // Reads the ring, so it is declared after it and stopped before it goes.
    // A derived destructor stops it first of all: its thread calls this
    // device's operations.
    Streamer previewStreamer;
    std::atomic<bool> gazeCorrectionEnabled{false};
    const bool gazeCorrectionAvailable;
    std::atomic<bool> backgroundBlurEnabled{false};
    const bool backgroundBlurAvailable;

    // Held for the whole of each OnFrame, so a frame from the platform and the
    // no-device image from the manager's thread never overlap.
    Mutex frameLock;
    // The pipeline reads fitSource, so it goes first.
    std::unique_ptr<Frame> fitSource GUARDED_BY(frameLock);
    std::unique_ptr<KETA::DirectPipeline> fitPipeline GUARDED_BY(frameLock);
    int32_t frameCount GUARDED_BY(frameLock) = 0;
    Stopwatch fpsStopwatch GUARDED_BY(frameLock);
};
