/*
 * Turns the SDK's reports about a camera into work for it. Setting changes go to the camera's
 * event handler; the lens barrel and live-view output are read back from the camera and can lead
 * to a request, a completion or a restart of live view; state events mark the camera as gone or
 * extend its shutdown timer. The entry points at the end take the context as the Camera, and those
 * that do work run it through Guarded, so the SDK gets KPX_ERR_OK whatever happens.
 */
#include "camera/CameraCallbacks.h"

#include "camera/Camera.h"
#include "camera/CameraEvent.h"
#include "camera/CameraSettings.h"
#include "camera/ExtendShutdownTimerCommand.h"
#include "core/Logger.h"

#include <exception>

namespace {

constexpr uint32_t kLensOpen = 1;
constexpr uint32_t kLensClosed = 0;

void LogFailure(const char* callback, const char* what)
{
    Logger::Log(std::string(callback) + ": " + what, kLogError);
}

// Runs `body`, logging what it throws: an exception must not reach the SDK's thread.
template <typename Body> KpxError Guarded(const char* callback, Body body)
{
    try {
        body();
    } catch (const std::exception& error) {
        LogFailure(callback, error.what());
    } catch (...) {
        LogFailure(callback, "unknown error");
    }
    // Also reached after an exception: the failure shows in the log only, not in the code the SDK
    // gets.
    return KPX_ERR_OK;
}

bool ReadWord(Camera* camera, KpxPropertyID property, uint32_t* value)
{
    return KpxGetPropertyData(camera->GetRef(), property, 0, sizeof *value, value) == KPX_ERR_OK;
}

void OnLensBarrel(Camera* camera)
{
    uint32_t lens = 0;
    // A failed read ends the reaction quietly, since without the value an opened barrel cannot be
    // told from a closed one.
    if (!ReadWord(camera, kKpxPropID_LensBarrel, &lens))
        return;
    if (lens == kLensOpen) {
        Logger::Log("HandlePropertyEvent: lens barrel opened", kLogInfo);
        Logger::Log("HandlePropertyEvent: starting evf..", kLogInfo);
        if (camera->GetStatus() != CameraStatus::Streaming)
            camera->RequestLiveViewStart();
    } else if (lens == kLensClosed) {
        Logger::Log("HandlePropertyEvent: lens barrel closed", kLogInfo);
    }
}

void OnLiveViewOutput(Camera* camera)
{
    uint32_t bits = 0;
    if (!ReadWord(camera, kKpxPropID_EvfOutputDevice, &bits))
        return;
    // One of the two output bits is enough, and other bits in the word are ignored. With neither
    // set, live view counts as stopped.
    if ((bits & (kKpxEvfOutput_Full | kKpxEvfOutput_Low)) != 0) {
        // True only for a start that we asked for. Otherwise the output was switched on by
        // something else, and the camera's status stays as it is.
        if (camera->CompleteLiveViewStart())
            Logger::Log("HandlePropertyEvent: evf was internally started", kLogInfo);
        else
            Logger::Log("HandlePropertyEvent: evf was externally started", kLogInfo);
        return;
    }
    Logger::Log("HandlePropertyEvent: evf was externally stopped", kLogInfo);
    if (camera->IsStreaming()) {
        Logger::Log("HandlePropertyEvent: restarting streaming", kLogInfo);
        // The status must leave Streaming or Paused before the start is queued: StartStreamAsync
        // takes a streaming camera as already done, and a start completes from SessionOpen only.
        camera->SetStatusValue(CameraStatus::SessionOpen);
        camera->StartStreamAsync();
    }
}

void OnPropertyChanged(Camera* camera, KpxPropertyID property, uint32_t parameter)
{
    // Zoom changes are ours: the camera's report of them is not reloaded.
    if (CameraSettings::IsSettingProperty(property) && property != kKpxPropID_Zoom) {
        camera->PushPropertyEvent(
            PropertyEvent{kKpxPropertyEvent_PropertyChanged, property, parameter, camera});
        return;
    }
    switch (property) {
    case kKpxPropID_LensBarrel:
        OnLensBarrel(camera);
        return;
    case kKpxPropID_EvfOutputDevice:
        OnLiveViewOutput(camera);
        return;
    default:
        return;
    }
}

void OnShuttingDownSoon(Camera* camera)
{
    Logger::Log("HandleStateEvent: camera shutting down soon", kLogInfo);
    // Held until this function returns or throws. Meanwhile the command processor sees the manager
    // as busy and pauses live view, so downloads make way for the extension.
    CameraBusy::Scope busy = camera->HoldCameraBusy();
    if (ExtendShutdownTimerCommand(camera).Execute() != KPX_ERR_OK)
        Logger::Log("HandleStateEvent: unable to extend camera shutdown timer", kLogError);
    else
        Logger::Log("HandleStateEvent: camera shutdown timer extended", kLogInfo);
}

} // namespace

KpxError HandlePropertyEvent(
    KpxPropertyEvent event, KpxPropertyID property, uint32_t parameter, void* context)
{
    auto* camera = static_cast<Camera*>(context);
    if (camera == nullptr || event != kKpxPropertyEvent_PropertyChanged)
        return KPX_ERR_OK;
    return Guarded("HandlePropertyEvent", [&] { OnPropertyChanged(camera, property, parameter); });
}

KpxError HandleObjectEvent(KpxObjectEvent, KpxBaseRef, void*)
{
    return KPX_ERR_OK;
}

KpxError HandleStateEvent(KpxStateEvent event, uint32_t, void* context)
{
    auto* camera = static_cast<Camera*>(context);
    if (camera == nullptr)
        return KPX_ERR_OK;
    return Guarded("HandleStateEvent", [&] {
        if (event == kKpxStateEvent_Shutdown) {
            // The camera is marked as gone before the news is posted, so whoever handles the event
            // finds the status already changed. The event copies the model and serial number.
            camera->OnDisconnected();
            PostCameraEvent(CameraEvent::Make(CameraEventType::CameraDisconnected, *camera));
            Logger::Log("HandleStateEvent: camera disconnected", kLogInfo);
        } else if (event == kKpxStateEvent_WillSoonShutDown) {
            OnShuttingDownSoon(camera);
        }
    });
}
