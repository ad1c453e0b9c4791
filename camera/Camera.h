// One of the maker's cameras as a frame source for scenes: its SDK ref and
// session, identity, settings and flags, and its frame path (the command
// processor downloads live-view JPEGs into the raw ring, the decompressor
// decodes them and OnFrame fits them into the output ring at the camera's
// fixed size). Created, owned and deleted by the CameraManager.
#pragma once

#include "camera/CameraBusy.h"
#include "camera/CameraSettingEventHandler.h"
#include "camera/CameraTiming.h"
#include "imaging/FrameRing.h"
#include "imaging/IFrameSource.h"
#include "platform/Mutex.h"
#include "platform/kpxkit/KPXKIT.h"
#include "scene/Streamer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CameraCommand;
class CameraCommandProcessor;
class CameraManager;
class CameraSettings;
class FrameDecompressor;
class ICameraEvents;
class Proxy;
namespace KETA {
class DirectPipeline;
}

// Peers and saved data see these numbers. Streaming and Paused count as
// streaming wherever a camera "streams".
enum class CameraStatus : int32_t {
    Closed = 0,
    // In use elsewhere.
    Busy = 1,
    // Disconnected, offline or failed.
    NotFound = 2,
    SessionOpen = 3,
    Streaming = 4,
    Paused = 5,
};

class Camera final : public IFrameSource {
public:
    // The SDK event handlers a camera attaches with itself as context.
    enum class SdkHandler { Property, Object, State };

    // `manager` (may be null) supplies the busy state and the timing; `ref` may be null.
    Camera(CameraManager* manager, KpxCameraRef ref);
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera();

    // IFrameSource. The id is the model name, "." and the serial number.
    std::string GetId() override;
    bool IsSingleFrame() override { return false; }
    bool IsWatermark() override { return false; }
    bool IsScreenCapture() override { return false; }
    FrameLoan AcquireFrame(int32_t* lastIndex, bool onlyNew) override;
    // Width 0 until the first frame; the output size never changes after it.
    KETA::ImageFormat GetFormat() override;
    // As fast as the scenes pull it, at most the stream frame rate, at least 1.
    int32_t GetFps() override;
    int32_t GetSourceType() override { return static_cast<int32_t>(FrameSourceType::Camera); }

    CameraStatus GetStatus() const { return status.load(); }
    // Maps an SDK code to a status (busy codes 1, "no image yet" unchanged, others 2).
    void SetStatus(KpxError code);
    // Stores a status without mapping or logging.
    void SetStatusValue(CameraStatus value) { status.store(value); }
    // Moves from `from` to `to` only if the status is still `from`.
    bool ChangeStatus(CameraStatus from, CameraStatus to);
    // Status Streaming or Paused.
    bool IsStreaming() const { return GetStatus() > CameraStatus::SessionOpen; }

    // Inline commands on the caller's thread.
    KpxError OpenSession();
    KpxError LoadDeviceInfo();
    // Stops preview and recording and closes the session; with `release` also
    // detaches the SDK handlers and drops the SDK ref.
    KpxError Close(bool release);
    KpxError ReloadSettings();
    bool LoadSettings();
    bool ApplySettings();
    void RestoreSettings();
    bool SyncTime();
    bool PushToFocus();
    bool StartRecording();
    bool StopRecording();
    bool IsRecording() const { return recording; }

    // Queues the start of live view (status SessionOpen); true when streaming already.
    bool StartStreamAsync();
    // Marks that we asked for live view and queues a StartEvfCommand.
    void RequestLiveViewStart();
    // The camera's live-view output is on: a start we asked for completes
    // (status Streaming, from SessionOpen only); false when we asked for none.
    bool CompleteLiveViewStart() EXCLUDES(startMutex);
    // A start that failed: its request and its busy hold go.
    void EndLiveViewStart() EXCLUDES(startMutex);
    bool IsLiveViewStartRequested() const { return liveViewStartRequested; }
    // A start of ours is under way (and younger than the camera-busy limit):
    // the camera counts as streaming for the limit on streaming cameras.
    bool IsStartPending() const;
    // Hands a command to the command processor, which runs and deletes it.
    void Enqueue(std::unique_ptr<CameraCommand> command);
    // A setting change the SDK reported, for the setting event handler.
    void PushPropertyEvent(const PropertyEvent& event) { settingEventHandler.PushEvent(event); }
    // The SDK says the camera is gone: status NotFound, and its session went with it.
    void OnDisconnected();

    // The camera's frames to the settings application's camera preview, once a second.
    void StartPreview();
    void StopPreview();

    // A copy the caller owns, or null without settings.
    std::unique_ptr<CameraSettings> GetSettingsCopy() const;
    void SetSettings(std::unique_ptr<CameraSettings> newSettings);

    // The manager's camera-busy state, held while the scope lives (nothing without a manager).
    [[nodiscard]] CameraBusy::Scope HoldCameraBusy();
    bool IsManagerBusy() const;

    // Up to `looks` looks for a format with a size, one at least.
    bool WaitForFrameSize(int32_t looks = CameraTiming::kFrameSizeLooks);

    bool IsDownloadStuck() const;
    bool IsDownloading() const { return downloading.load(); }
    void MarkDownloadStart();
    void SetDownloading(bool value);

    // The newest downloaded frame newer than `*lastIndex`, lent until the loan goes.
    FrameLoan AcquireRawFrame(int32_t* lastIndex);
    void PushRawFrame(std::unique_ptr<Frame> frame);
    // Takes a decoded RGBA frame, fits it to the camera's size and pushes it to
    // the output ring; posts the first-frame and size events of a streaming
    // camera. A frame that is not a decoded 4-byte image is dropped.
    KpxError OnFrame(std::unique_ptr<Frame> frame) EXCLUDES(frameMutex);

    // Asks the camera's threads to end without waiting for them (for a camera
    // retired while a download is stuck). A download not begun yet then
    // never begins.
    void StopThreads();
    bool AreThreadsStopping() const { return threadsStopping.load(); }

    // The SDK side.
    KpxCameraRef GetRef() const { return ref.load(); }
    KpxError AttachHandler(SdkHandler handler);
    // Detaches only the handlers this camera attached.
    void DetachHandlers();
    bool IsSessionOpen() const { return sessionOpen; }
    void SetSessionOpen(bool open) { sessionOpen = open; }
    // Takes over `found`'s ref and session (detaching its own handlers
    // first); `found` is left without ref, session or status.
    void TakeSdkRefFrom(Camera& found);
    // Lets go of the ref and session without any SDK call: another camera owns them.
    void ForgetSdkRef();

    Proxy* GetProxy() const { return proxy.load(); }
    // A proxy given is also told to hand its frames to this camera.
    void SetProxy(Proxy* value);
    CameraManager* GetManager() const { return manager; }
    // Where its events go: its manager's (none without a manager).
    ICameraEvents* GetEvents() const;
    const CameraTiming& Timing() const { return timing; }

    std::string GetModelName() const;
    std::string GetSerialNumber() const;
    // Both are made valid UTF-8.
    void SetModelName(const std::string& name);
    void SetSerialNumber(const std::string& serial);
    bool IsPivra() const { return pivra; }
    void SetPivra(bool value) { pivra = value; }
    bool IsWireless() const { return wireless; }
    void SetWireless(bool value) { wireless = value; }
    void SetRecording(bool value) { recording = value; }
    bool IsGazeCorrectionEnabled() const { return gazeCorrectionEnabled; }
    void SetGazeCorrectionEnabled(bool value) { gazeCorrectionEnabled = value; }
    bool IsGazeCorrectionAvailable() const { return gazeCorrectionAvailable; }
    bool IsBackgroundBlurEnabled() const { return backgroundBlurEnabled; }
    void SetBackgroundBlurEnabled(bool value) { backgroundBlurEnabled = value; }
    bool IsBackgroundBlurAvailable() const { return backgroundBlurAvailable; }
    bool IsCameraSettingsAvailable() const { return cameraSettingsAvailable; }

private:
    struct FitResult {
        std::unique_ptr<Frame> frame;
        bool first = false;
        bool changed = false;
    };

    // The frame at the camera's size (null when it cannot be fitted) and what changed.
    FitResult Fit(std::unique_ptr<Frame> frame) REQUIRES(frameMutex);
    // A new fitting source and pipeline for frames of `incoming`'s format.
    bool MakeFitting(std::unique_ptr<Frame> incoming) REQUIRES(frameMutex);
    // The fitting source fitted into the camera's format; null when that fails.
    std::unique_ptr<Frame> RenderFitting() REQUIRES(frameMutex);
    void PostFrameEvents(bool first, int32_t width, int32_t height);
    void BeginLiveViewStart() EXCLUDES(startMutex);

    CameraManager* const manager;
    const CameraTiming& timing;
    std::atomic<KpxCameraRef> ref;
    std::atomic<Proxy*> proxy{nullptr};
    std::atomic<CameraStatus> status{CameraStatus::Closed};

    mutable Mutex identityMutex;
    std::string modelName GUARDED_BY(identityMutex);
    std::string serialNumber GUARDED_BY(identityMutex);

    std::atomic<bool> pivra{false};
    std::atomic<bool> wireless{false};
    std::atomic<bool> recording{false};
    std::atomic<bool> gazeCorrectionEnabled{false};
    const bool gazeCorrectionAvailable;
    std::atomic<bool> backgroundBlurEnabled{false};
    const bool backgroundBlurAvailable;
    const bool cameraSettingsAvailable;

    // Our own start of live view: the request, and the busy hold it keeps until it completes or fails.
    std::atomic<bool> liveViewStartRequested{false};
    std::atomic<bool> startPending{false};
    std::atomic<int64_t> startPendingSinceMs{0};
    Mutex startMutex;
    CameraBusy::Scope startBusy GUARDED_BY(startMutex);
    std::atomic<bool> threadsStopping{false};

    // The SDK session is ours to close, apart from what the status says.
    std::atomic<bool> sessionOpen{false};
    // Handlers attached with this camera as context, by SdkHandler.
    std::atomic<uint32_t> attachedHandlers{0};

    mutable Mutex cameraMutex;
    std::unique_ptr<CameraSettings> settings GUARDED_BY(cameraMutex);

    FrameRing rawRing;
    FrameRing outputRing;
    // Serialises OnFrame (decoder, processor, proxy frame port, saved-file load).
    Mutex frameMutex;
    std::unique_ptr<Frame> fittingSource GUARDED_BY(frameMutex);
    std::unique_ptr<KETA::DirectPipeline> fittingPipeline GUARDED_BY(frameMutex);
    // The format is written once, before this is set (release); readers look here first.
    std::atomic<bool> formatPublished{false};

    // The start time is stored before the flag (release), so a reader that
    // sees the flag (acquire) sees the time of that download.
    std::atomic<bool> downloading{false};
    std::atomic<int64_t> downloadStartMs{0};

    CameraSettingEventHandler settingEventHandler;
    // Sends the camera's frames to the settings application's camera preview.
    Streamer previewStreamer;
    std::unique_ptr<CameraCommandProcessor> processor;
    std::unique_ptr<FrameDecompressor> decompressor;
};
