/*
 * Ties one physical camera to its SDK ref, session, worker threads and frame rings. Compressed
 * frames go into the raw ring for the decompressor, while decoded ones enter through OnFrame, are
 * fitted to the size of the first frame and land in the output ring that AcquireFrame reads.
 * Session, settings and recording calls run their command on the caller's thread; live view start
 * is queued on the processor and finished later by CompleteLiveViewStart. Separate mutexes guard
 * identity, settings, frame fitting and the pending start, and handlers must be detached while the
 * ref is still set.
 */
#include "camera/Camera.h"

#include "camera/ApplySettingsCommand.h"
#include "camera/CameraCallbacks.h"
#include "camera/CameraCommandProcessor.h"
#include "camera/CameraEvent.h"
#include "camera/CameraManager.h"
#include "camera/CameraSettings.h"
#include "camera/CloseSessionCommand.h"
#include "camera/FrameDecompressor.h"
#include "camera/LoadDeviceInfoCommand.h"
#include "camera/LoadSettingsCommand.h"
#include "camera/OpenSessionCommand.h"
#include "camera/Proxy.h"
#include "camera/PushToFocusCommand.h"
#include "camera/StartEvfCommand.h"
#include "camera/StartRecordingCommand.h"
#include "camera/StartRemoteShootingCommand.h"
#include "camera/StopRecordingCommand.h"
#include "camera/SyncTimeCommand.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/Utf8.h"
#include "imaging/DirectPipeline.h"
#include "imaging/ImageBounds.h"
#include "imaging/StatusPictures.h"

#include <algorithm>

namespace {

// Stands in when a camera has no manager. The static keeps the returned reference valid after the
// call.
const CameraTiming& DefaultTiming()
{
    static const CameraTiming timing;
    return timing;
}

// Gives each handler its own bit, so attachedHandlers can record them independently in one word.
uint32_t HandlerBit(Camera::SdkHandler handler)
{
    return 1u << static_cast<uint32_t>(handler);
}

KETA::ImageFormat GeometryOf(const Frame& frame)
{
    return {frame.GetStride(), frame.GetBytesPerPixel(), frame.GetWidth(), frame.GetHeight()};
}

// Only decoded 4-byte pixels whose rows lie inside the data are shown.
bool IsDecodedImage(const Frame* frame)
{
    constexpr int32_t kRgbaBytes = 4;
    return frame != nullptr && frame->IsCompressed() == 0 && frame->GetBytesPerPixel() == kRgbaBytes
        && KETA::FitsInBuffer(GeometryOf(*frame), frame->GetLength());
}

} // namespace

// The owner may be null: the camera then runs on default timing, has no event sink and gets empty
// busy holds.
Camera::Camera(CameraManager* owner, KpxCameraRef sdkRef)
    : manager(owner)
    , timing(owner != nullptr ? owner->Timing() : DefaultTiming())
    , ref(sdkRef)
    , gazeCorrectionAvailable(GlobalSettings::IsGazeCorrectionAvailable())
    , backgroundBlurAvailable(GlobalSettings::IsBackgroundBlurAvailable())
    , cameraSettingsAvailable(GlobalSettings::IsCameraSettingsAvailable())
    , settingEventHandler(this)
    , processor(std::make_unique<CameraCommandProcessor>(this))
    , decompressor(std::make_unique<FrameDecompressor>(this))
{
    previewStreamer.SetKind(StreamerKind::CameraPreview);
    previewStreamer.SetSource(this);
    Logger::Log("camera instantiated", kLogDebug);
    // Last: the threads may touch everything above from their first pass.
    processor->Start();
    decompressor->Start();
    settingEventHandler.Start();
}

Camera::~Camera()
{
    // Told together, so the three threads end in one slice rather than three.
    settingEventHandler.RequestStop();
    processor->RequestStop();
    decompressor->RequestStop();
    settingEventHandler.Stop();
    StopPreview();
    // The threads end before the session does; their objects stay until the
    // end, since SDK callbacks may still queue work until they are detached.
    processor->Stop();
    decompressor->Stop();
    StopRecording();
    // Run directly on this thread, as the processor has already been stopped and would not take it
    // from the queue.
    CloseSessionCommand(this).Execute();
    DetachHandlers();
    // Cleared only now, because DetachHandlers reads the ref to unregister the callbacks.
    ref = nullptr;
    Logger::Log("camera destroyed", kLogDebug);
}

std::string Camera::GetId()
{
    ScopedLock lock(identityMutex);
    return modelName + "." + serialNumber;
}

FrameLoan Camera::AcquireFrame(int32_t* lastIndex, bool onlyNew)
{
    return outputRing.AcquireFrame(lastIndex, onlyNew);
}

// Readable without frameMutex: the format is written once, before the flag is stored with release,
// and the acquire load here makes that write visible. Until the first frame is accepted the result
// is an empty format.
KETA::ImageFormat Camera::GetFormat()
{
    return formatPublished.load(std::memory_order_acquire) ? format : KETA::ImageFormat{};
}

// Derives the rate from how often frames are pulled. An interval of 40 ms gives 25, and 30 ms
// gives 33 after truncation, then capped by the stream rate. If nothing was pulled for over a
// second, or the interval is zero or above 1000 ms, the answer is 1. The outer max keeps the
// result at 1 or more even if the stream rate is lower.
int32_t Camera::GetFps()
{
    const int32_t sincePull = MsSinceLastPull();
    const double interval = GetPullIntervalMs();
    int32_t fps = 1;
    if (sincePull <= 1000 && interval > 0.0 && interval <= 1000.0)
        fps = static_cast<int32_t>(1000.0 / interval);
    return std::max(1, std::min(fps, GlobalSettings::GetStreamFps()));
}

void Camera::SetProxy(Proxy* value)
{
    proxy.store(value);
    if (value != nullptr)
        value->SetCamera(this);
}

// Meant for failure codes: whatever is not listed, KPX_ERR_OK included, falls to the default and
// marks the camera NotFound. The not-ready code leaves the status as it was.
void Camera::SetStatus(KpxError code)
{
    switch (code) {
    case KPX_ERR_DEVICE_NOT_FOUND:
        SetStatusValue(CameraStatus::NotFound);
        Logger::Log("SetStatus: KPX_ERR_DEVICE_NOT_FOUND", kLogDebug);
        return;
    case KPX_ERR_DEVICE_BUSY:
    case KPX_ERR_COMM_PORT_IS_IN_USE:
        SetStatusValue(CameraStatus::Busy);
        Logger::Log("SetStatus: KPX_ERR_DEVICE_BUSY or KPX_ERR_COMM_PORT_IS_IN_USE", kLogDebug);
        return;
    case KPX_ERR_OBJECT_NOTREADY:
        Logger::Log("SetStatus: KPX_ERR_OBJECT_NOTREADY", kLogDebug);
        return;
    default:
        SetStatusValue(CameraStatus::NotFound);
        Logger::Log("SetStatus: " + std::to_string(code), kLogDebug);
        return;
    }
}

// Moves the status only if it still equals the expected one, in a single atomic step, so a change
// made by another thread in between is not overwritten. Returns whether the move happened.
bool Camera::ChangeStatus(CameraStatus from, CameraStatus to)
{
    return status.compare_exchange_strong(from, to);
}

KpxError Camera::OpenSession()
{
    return OpenSessionCommand(this).Execute();
}

KpxError Camera::LoadDeviceInfo()
{
    return LoadDeviceInfoCommand(this).Execute();
}

// Preview and recording stop while the session is still open. Without release, the ref and the
// handlers stay in place; with it, the handlers go first because detaching needs the ref. The
// result is that of closing the session, so a failed StopRecording does not show in it.
KpxError Camera::Close(bool release)
{
    StopPreview();
    StopRecording();
    const KpxError code = CloseSessionCommand(this).Execute();
    if (release) {
        DetachHandlers();
        ref = nullptr;
    }
    return code;
}

KpxError Camera::ReloadSettings()
{
    return LoadSettingsCommand(this).Execute();
}

bool Camera::LoadSettings()
{
    return LoadSettingsCommand(this).Execute() == KPX_ERR_OK;
}

// True also when the session is not open, no settings are stored, or the camera refused some of
// them; only another write error gives false.
bool Camera::ApplySettings()
{
    return ApplySettingsCommand(this).Execute() == KPX_ERR_OK;
}

void Camera::RestoreSettings()
{
    ApplySettingsCommand(this).Execute();
}

bool Camera::SyncTime()
{
    return SyncTimeCommand(this).Execute() == KPX_ERR_OK;
}

bool Camera::PushToFocus()
{
    return PushToFocusCommand(this).Execute() == KPX_ERR_OK;
}

bool Camera::StartRecording()
{
    if (recording) {
        Logger::Log("StartRecording: already recording", kLogWarning);
        return true;
    }
    if (!IsStreaming()) {
        Logger::Log("StartRecording: not currently streaming", kLogWarning);
        return false;
    }
    // The result is ignored on purpose of the flow: a clock that cannot be set does not keep the
    // recording from starting.
    if (GlobalSettings::GetSyncCameraTimeOnRecord())
        SyncTimeCommand(this).Execute();
    if (StartRecordingCommand(this).Execute() == KPX_ERR_OK)
        recording = true;
    return recording;
}

bool Camera::StopRecording()
{
    if (!recording) {
        Logger::Log("StopRecording: already stopped recording", kLogWarning);
        return true;
    }
    // On failure the flag stays set, so a later call tries again instead of reporting that
    // recording has already stopped.
    if (StopRecordingCommand(this).Execute() == KPX_ERR_OK)
        recording = false;
    return !recording;
}

// True means the start was queued or streaming is already under way, not that frames are arriving.
// The comparisons rely on the order of the CameraStatus values: those above SessionOpen count as
// streaming, those below as no session.
bool Camera::StartStreamAsync()
{
    const CameraStatus now = GetStatus();
    if (now > CameraStatus::SessionOpen) {
        Logger::Log("StartStreamAsync: already streaming", kLogWarning);
        return true;
    }
    if (now < CameraStatus::SessionOpen) {
        Logger::Log("StartStreamAsync: session not open", kLogWarning);
        return false;
    }
    // Marked before anything is queued. The processor thread may run the command at once, and a
    // start finished before this call would leave the busy hold taken with nobody to release it.
    BeginLiveViewStart();
    // This branch leaves liveViewStartRequested unset, so CompleteLiveViewStart returns false
    // until RequestLiveViewStart has run.
    if (IsPivra())
        Enqueue(std::make_unique<StartRemoteShootingCommand>(this));
    else
        RequestLiveViewStart();
    return true;
}

void Camera::BeginLiveViewStart()
{
    // Waits for streaming cameras to pause, so it is taken outside the lock.
    CameraBusy::Scope hold = HoldCameraBusy();
    ScopedLock lock(startMutex);
    startBusy = std::move(hold);
    // The time is written before the flag because IsStartPending reads both without taking
    // startMutex.
    startPendingSinceMs = timing.Now();
    startPending = true;
}

// A start that never completes stops counting as pending once kCameraBusyLimitMs has passed,
// though the flag and the busy hold remain until the start is completed or ended.
bool Camera::IsStartPending() const
{
    return startPending && timing.Now() - startPendingSinceMs <= CameraTiming::kCameraBusyLimitMs;
}

void Camera::RequestLiveViewStart()
{
    // Set before queueing, so a report that follows the command immediately still finds the
    // request.
    liveViewStartRequested = true;
    Enqueue(std::make_unique<StartEvfCommand>(this));
}

// The exchange consumes the request, so of several reports for one start only the first gets past
// this point. True means a request was pending, even if the status was no longer SessionOpen and
// therefore did not move.
bool Camera::CompleteLiveViewStart()
{
    if (!liveViewStartRequested.exchange(false))
        return false;
    {
        ScopedLock lock(startMutex);
        startBusy.Release();
        startPending = false;
    }
    // A report that comes late (the camera was closed or paused meanwhile) changes nothing.
    ChangeStatus(CameraStatus::SessionOpen, CameraStatus::Streaming);
    return true;
}

// Gives up a pending start without touching the status. With the request cleared, a report
// arriving afterwards is ignored by CompleteLiveViewStart.
void Camera::EndLiveViewStart()
{
    liveViewStartRequested = false;
    ScopedLock lock(startMutex);
    startBusy.Release();
    startPending = false;
}

void Camera::Enqueue(std::unique_ptr<CameraCommand> command)
{
    processor->Enqueue(std::move(command));
}

void Camera::OnDisconnected()
{
    SetStatusValue(CameraStatus::NotFound);
    // The SDK dropped the session along with the camera: there is nothing to close.
    sessionOpen = false;
    EndLiveViewStart();
}

void Camera::StartPreview()
{
    // Refreshed at each start, since the model name and serial number can be set after
    // construction.
    previewStreamer.SetId(GetId());
    previewStreamer.Start();
}

void Camera::StopPreview()
{
    previewStreamer.Stop();
}

// Hands out a clone, so the caller can spend time on slow camera writes without holding
// cameraMutex while SetSettings replaces the set. Null when no settings are stored.
std::unique_ptr<CameraSettings> Camera::GetSettingsCopy() const
{
    ScopedLock lock(cameraMutex);
    return settings ? settings->Clone() : nullptr;
}

void Camera::SetSettings(std::unique_ptr<CameraSettings> newSettings)
{
    {
        ScopedLock lock(cameraMutex);
        settings.swap(newSettings);
    }
    // The old set goes outside the lock.
}

ICameraEvents* Camera::GetEvents() const
{
    return manager != nullptr ? manager->Events() : nullptr;
}

CameraBusy::Scope Camera::HoldCameraBusy()
{
    return manager != nullptr ? manager->HoldCameraBusy() : CameraBusy::Scope();
}

bool Camera::IsManagerBusy() const
{
    return manager != nullptr && manager->IsBusy();
}

// Looks at least once, whatever the argument, and sleeps only between looks: with 3 looks it
// sleeps at most twice before giving up.
bool Camera::WaitForFrameSize(int32_t looks)
{
    for (int32_t look = 1;; ++look) {
        const KETA::ImageFormat current = GetFormat();
        if (current.width > 0 && current.height > 0)
            return true;
        if (look >= looks)
            return false;
        timing.Sleep(CameraTiming::kFrameSizeLookMs);
    }
}

bool Camera::IsDownloadStuck() const
{
    // Pairs with the store in SetDownloading: once the flag is seen as true, the start time
    // written before it is visible too.
    if (!downloading.load(std::memory_order_acquire))
        return false;
    return timing.Now() - downloadStartMs.load(std::memory_order_relaxed) > CameraTiming::kStuckDownloadMs;
}

// Must come before SetDownloading(true). The time itself is stored relaxed and relies on that
// later store to publish it; in the other order IsDownloadStuck could judge a new download by the
// previous one's start.
void Camera::MarkDownloadStart()
{
    downloadStartMs.store(timing.Now(), std::memory_order_relaxed);
}

void Camera::SetDownloading(bool value)
{
    // Sequentially consistent with StopThreads: either the retiring thread
    // sees this download, or this download sees the camera retiring.
    downloading.store(value);
}

FrameLoan Camera::AcquireRawFrame(int32_t* lastIndex)
{
    return rawRing.AcquireFrame(lastIndex, true);
}

void Camera::PushRawFrame(std::unique_ptr<Frame> frame)
{
    rawRing.PushFrame(std::move(frame));
    // Signalled after the push, so the decompressor finds the frame when it looks.
    decompressor->RawFrameArrived();
}

// Dropped frames still return KPX_ERR_OK; an error can only come from writing the settings back at
// the end.
KpxError Camera::OnFrame(std::unique_ptr<Frame> frame)
{
    if (!IsDecodedImage(frame.get())) {
        Logger::Log("OnFrame: frame dropped, not a decoded image of " + GetModelName(), kLogWarning);
        return KPX_ERR_OK;
    }
    // A proxy's first frame would fix the camera's size, and every later frame be fitted into it.
    if (!KETA::IsWithinFrameBound(frame->GetWidth(), frame->GetHeight())) {
        Logger::Log("OnFrame: " + GetModelName() + " frame of "
                + KETA::FrameBoundExcess(frame->GetWidth(), frame->GetHeight()),
            kLogWarning);
        return KPX_ERR_OK;
    }
    // Read now because Fit takes the frame over. The events thus carry the incoming size, not the
    // size it is fitted into.
    const int32_t width = frame->GetWidth();
    const int32_t height = frame->GetHeight();
    bool first = false;
    bool changed = false;
    {
        ScopedLock lock(frameMutex);
        FitResult fit = Fit(std::move(frame));
        if (!fit.frame)
            return KPX_ERR_OK;
        // The ring has one producer at a time: the pushes stay under the lock.
        outputRing.PushFrame(std::move(fit.frame));
        first = fit.first;
        changed = fit.changed;
    }
    // The change is not remembered: if it falls while the camera is neither streaming nor proxied,
    // later frames of the same size do not announce it.
    if (!changed || (GetStatus() != CameraStatus::Streaming && GetProxy() == nullptr))
        return KPX_ERR_OK;
    // Done after frameMutex is released, so posting events and writing settings does not hold up
    // other frames.
    PostFrameEvents(first, width, height);
    return ApplySettingsCommand(this).Execute();
}

// Brings a frame to the format fixed by the first one. If that was 960x640, a following 1056x704
// frame builds a fitting and reports a change, the next 1056x704 frame reuses it without a change,
// and a return to 960x640 drops the fitting and reports a change again. An empty fit.frame means
// there is nothing to show.
Camera::FitResult Camera::Fit(std::unique_ptr<Frame> frame)
{
    FitResult fit;
    const KETA::ImageFormat incoming = GeometryOf(*frame);
    if (!formatPublished.load(std::memory_order_relaxed)) {
        format = incoming;
        // Stored after the format itself, with release, so that GetFormat cannot see the flag
        // without the finished value.
        formatPublished.store(true, std::memory_order_release);
        fit.first = true;
        fit.changed = true;
    }
    if (incoming == format) {
        // A leftover fitting shows that the previous frames had another format, so this one marks
        // the return to the camera's own.
        if (fittingSource || fittingPipeline)
            fit.changed = true;
        fittingSource.reset();
        fittingPipeline.reset();
        fit.frame = std::move(frame);
        return fit;
    }
    // Reused only for frames of exactly the format it was made for.
    if (fittingSource && fittingPipeline && *fittingSource->GetFormat() == incoming) {
        // A status picture is shown, not copied: the cameras of this size then share its fitting.
        if (frame->HasSharedPixels())
            fittingSource->CopyFrom(frame.get());
        else
            fittingSource->SetData(frame->GetData(), frame->GetLength(), false);
    } else {
        fit.changed = true;
        // MakeFitting takes the frame over even when it fails; fit.frame then stays empty and
        // OnFrame stops before pushing or announcing anything.
        if (!MakeFitting(std::move(frame)))
            return fit;
    }
    fit.frame = StatusPictures::Fitted(
        *fittingSource, format, false, [this]() REQUIRES(frameMutex) { return RenderFitting(); });
    return fit;
}

std::unique_ptr<Frame> Camera::RenderFitting()
{
    // Starts from zeros, so pixels the pipeline does not draw hold no leftover memory.
    std::unique_ptr<Frame> output = Frame::Zeroed(format);
    if (fittingPipeline->Render(output.get(), 0) != KETA::DirectPipeline::kRendered) {
        Logger::Log("OnFrame: unable to fit a frame into " + GetModelName() + "'s size", kLogWarning);
        return nullptr;
    }
    return output;
}

// Builds a pipeline that maps the whole incoming frame onto the whole output. For a 1056x704 frame
// the source rectangle is 0, 0, 1056, 704 and the target is 0, 0, 1, 1. The frame itself becomes
// fittingSource, which the pipeline refers to, so Fit refills that object for later frames instead
// of replacing it.
bool Camera::MakeFitting(std::unique_ptr<Frame> incoming)
{
    fittingSource = std::move(incoming);
    // Has to precede reading GetFormat below, which also supplies the format Fit compares later
    // frames with.
    fittingSource->UpdateFormat();
    fittingPipeline = std::make_unique<KETA::DirectPipeline>();
    KETA::SourceParams params;
    params.format = *fittingSource->GetFormat();
    params.source = {0, 0, params.format.width, params.format.height};
    params.target = {0.0, 0.0, 1.0, 1.0};
    bool made = false;
    try {
        made = fittingPipeline->AddSource(fittingSource.get(), params, 0) == KETA::DirectPipeline::kAdded
            && fittingPipeline->Compile(format) == KETA::DirectPipeline::kCompiled;
    } catch (...) {
        // An exception while building counts as an ordinary failure, so one bad frame is dropped
        // rather than unwinding through OnFrame.
        made = false;
    }
    if (made)
        return true;
    Logger::Log("OnFrame: unable to fit a frame into " + GetModelName() + "'s size", kLogWarning);
    // Both are cleared together, so Fit cannot reuse a half-built fitting and the next frame of
    // this size starts afresh.
    fittingSource.reset();
    fittingPipeline.reset();
    return false;
}

// A first frame posts two events, availability before size, because Fit marks it as changed as
// well. Later changes post only the size event.
void Camera::PostFrameEvents(bool first, int32_t width, int32_t height)
{
    const int32_t fps = GlobalSettings::GetStreamFps();
    const bool proxied = GetProxy() != nullptr;
    const std::string model = GetModelName();
    const std::string serial = GetSerialNumber();
    ICameraEvents* events = GetEvents();
    if (first)
        PostCameraEvent(std::make_unique<CameraEvent>(
            events, CameraEventType::FrameAvailable, model, serial, width, height, fps, proxied));
    PostCameraEvent(std::make_unique<CameraEvent>(
        events, CameraEventType::FrameSizeChanged, model, serial, width, height, fps, proxied));
}

// Only asks the threads to end and does not wait for them; the Stop calls in the destructor do
// that.
void Camera::StopThreads()
{
    threadsStopping = true;
    settingEventHandler.RequestStop();
    processor->RequestStop();
    decompressor->RequestStop();
}

// Registers this object as the callback context, so the handler must be detached before the object
// goes away. The bit is recorded only on success, which keeps DetachHandlers from removing a
// registration that was never made.
KpxError Camera::AttachHandler(SdkHandler handler)
{
    KpxCameraRef sdkRef = GetRef();
    KpxError code = KPX_ERR_OK;
    switch (handler) {
    case SdkHandler::Property:
        code = KpxSetPropertyEventHandler(sdkRef, kKpxPropertyEvent_All, HandlePropertyEvent, this);
        break;
    case SdkHandler::Object:
        code = KpxSetObjectEventHandler(sdkRef, kKpxObjectEvent_All, HandleObjectEvent, this);
        break;
    case SdkHandler::State:
        code = KpxSetCameraStateEventHandler(sdkRef, kKpxStateEvent_All, HandleStateEvent, this);
        break;
    }
    if (code == KPX_ERR_OK)
        attachedHandlers |= HandlerBit(handler);
    return code;
}

void Camera::DetachHandlers()
{
    // Another camera object may share the ref: what we did not attach is not ours to detach.
    const uint32_t attached = attachedHandlers.exchange(0);
    KpxCameraRef sdkRef = GetRef();
    if ((attached & HandlerBit(SdkHandler::Property)) != 0)
        KpxSetPropertyEventHandler(sdkRef, kKpxPropertyEvent_All, nullptr, nullptr);
    if ((attached & HandlerBit(SdkHandler::Object)) != 0)
        KpxSetObjectEventHandler(sdkRef, kKpxObjectEvent_All, nullptr, nullptr);
    if ((attached & HandlerBit(SdkHandler::State)) != 0)
        KpxSetCameraStateEventHandler(sdkRef, kKpxStateEvent_All, nullptr, nullptr);
}

// Moves the ref and the open session from another camera object into this one. Our handlers come
// off first, while ref still names the old camera. The exchanges leave the other object without
// ref or session, so the two do not both claim them. No handler is attached to the new ref here;
// that takes new AttachHandler calls.
void Camera::TakeSdkRefFrom(Camera& found)
{
    DetachHandlers();
    EndLiveViewStart();
    ref = found.ref.exchange(nullptr);
    sessionOpen = found.sessionOpen.exchange(false);
    found.SetStatusValue(CameraStatus::Closed);
}

// Drops the ref and the session flag locally without sending a close command, and leaves the
// status as it is.
void Camera::ForgetSdkRef()
{
    DetachHandlers();
    ref = nullptr;
    sessionOpen = false;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// SetModelName.
std::string Camera::GetModelName() const
{
    ScopedLock lock(identityMutex);
    return modelName;
}

std::string Camera::GetSerialNumber() const
{
    ScopedLock lock(identityMutex);
    return serialNumber;
}

void Camera::SetModelName(const std::string& name)
{
    // Converted before locking, so readers of the name wait only for the move.
    std::string valid = MakeValidUtf8(name);
    ScopedLock lock(identityMutex);
    modelName = std::move(valid);
}

void Camera::SetSerialNumber(const std::string& serial)
{
    std::string valid = MakeValidUtf8(serial);
    ScopedLock lock(identityMutex);
    serialNumber = std::move(valid);
}
