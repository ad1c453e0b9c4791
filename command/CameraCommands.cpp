// The camera and capture-device commands: lists, sessions, streams, previews,
// recording, focus, time, settings, gaze correction and background blur, the
// pairing service's events, and load, save and removal of every camera. Maker
// cameras that the service holds are opened, started and removed by the event
// reactions; commands for a Wi-Fi camera go on to its proxy helper.
#include "command/APICommandManager.h"

#include "camera/CameraEvent.h"
#include "camera/CameraSettings.h"
#include "command/Validation.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/PortClient.h"
#include "core/PortNames.h"
#include "core/Utf8.h"
#include "protobuf/MessageBytes.h"
#include "scene/Streamer.h"

#include <array>

using qvxapi::APICamera;
using qvxapi::APICameraSetting;
using qvxapi::APICommand;
using qvxapi::APIResponse;

namespace {

// The product's own virtual camera, which must never feed itself.
bool IsOwnVirtualCamera(const std::string& id)
{
    // Exact, case-sensitive matches on two names. GetAvailableCameras uses this to leave the
    // device off the list, and OpenCameraSession to refuse it by name, so a new name for the
    // virtual camera has to be added here to cover both.
    return id == "Tavimo" || id == "Tavimo Velor";
}

// Maps the one global stream rate to the message's enum, so all entries in a list carry the same
// rate, whatever a single camera delivers. A rate without its own case, such as 25, is reported as
// FPS_UNSPECIFIED.
APICamera::Fps StreamFps()
{
    switch (GlobalSettings::GetStreamFps()) {
    case 30:
        return APICamera::FPS_30;
    case 60:
        return APICamera::FPS_60;
    default:
        return APICamera::FPS_UNSPECIFIED;
    }
}

// Reads entry 0 without looking at the count, so the command must be known to hold a camera before
// this is called. The handlers here run CameraCommandValid first.
bool IsCaptureDevice(const APICommand& command)
{
    return command.cameras(0).connection_type() == APICamera::CAPTURE_DEVICE;
}

// Sets the code alone and logs nothing. A later call overwrites an earlier one, which some
// handlers use to replace the code that a helper's answer left in the response.
void Answer(APIResponse& response, APIResponse::ResponseCode code)
{
    response.set_response_code(code);
}

// Logs and sets ERROR in one step. The text is used only during the call, so callers may pass
// c_str() of a temporary string. Callers here pass a warning level for a camera or feature that is
// not there, and an error level for an operation that failed.
void Fail(APIResponse& response, const char* text, int32_t level)
{
    Logger::Log(text, level);
    response.set_response_code(APIResponse::ERROR);
}

// On false the response is already filled with ERROR_INVALID_COMMAND, so a handler just returns.
bool CameraCommandValid(APICommand& command, APIResponse& response)
{
    if (ValidateCamera(&command))
        return true;
    Answer(response, APIResponse::ERROR_INVALID_COMMAND);
    return false;
}

// The error texts of a refused value, by setting type 1 to 8. Sized by its
// rows, so that a setting type without its row does not compile.
constexpr auto kSetErrors = std::to_array<const char*>({
    "SetCameraSettings: error setting av",
    "SetCameraSettings: error setting exposure compensation",
    "SetCameraSettings: error setting iso",
    "SetCameraSettings: error setting picture style",
    "SetCameraSettings: error setting tv",
    "SetCameraSettings: error setting white balance",
    "SetCameraSettings: error setting color temperature",
    "SetCameraSettings: error setting zoom",
});
// Compares the number of rows only, not their order. SetCameraSettings picks a row by type minus
// kFirstType, so the rows must stay in the order of the type numbers.
static_assert(kSetErrors.size() == CameraSettings::kLastType - CameraSettings::kFirstType + 1,
    "every camera setting type needs its row in kSetErrors");

} // namespace

// Sends a command to a named port and waits for the answer no longer than Streamer::NoticeLimit().
// True means the receiver answered SUCCESS; a failed send, no reply, an unreadable reply or any
// other code all come back as false, without a log, so the caller has to report it.
bool APICommandManager::SendNotice(const APICommand& command, const std::string& portName)
{
    MessagePort port;
    port.SetRemoteName(portName);
    const std::vector<uint8_t> bytes = SerializeMessage(command);
    std::optional<std::vector<uint8_t>> reply;
    if (port.SendWithin(bytes.data(), bytes.size(), &reply, Streamer::NoticeLimit()) != PortStatus::Ok
        || !reply)
        return false;
    APIResponse response;
    // The parse comes first in the condition, so the code is read only from a reply that could be
    // parsed.
    return ParseMessage(response, *reply) && response.response_code() == APIResponse::SUCCESS;
}

// Lists.

void APICommandManager::GetActiveCameras(APICommand&, APIResponse& response)
{
    // Builds the list in two passes, first the cameras the service holds and then the open capture
    // devices. Both fill the same fields, so a client can read the entries alike and tell them
    // apart by connection type.
    for (Camera* camera : cameraManager.GetCameras()) {
        APICamera& entry = *response.add_cameras();
        entry.set_model_name(camera->GetModelName());
        entry.set_serial_number(camera->GetSerialNumber());
        const KETA::ImageFormat format = camera->GetFormat();
        entry.set_frame_width(format.width);
        entry.set_frame_height(format.height);
        entry.set_connection_type(camera->IsWireless() ? APICamera::WIRELESS : APICamera::USB);
        entry.set_fps(StreamFps());
        entry.set_camera_settings_available(camera->IsCameraSettingsAvailable());
        entry.set_enable_gaze_correction(camera->IsGazeCorrectionEnabled());
        entry.set_gaze_correction_available(camera->IsGazeCorrectionAvailable());
        entry.set_enable_background_blur(camera->IsBackgroundBlurEnabled());
        entry.set_background_blur_available(camera->IsBackgroundBlurAvailable());
    }
    captureDeviceManager.ForEachDevice([&response](ICaptureDevice& device) {
        APICamera& entry = *response.add_cameras();
        const std::string id = device.GetDeviceId();
        // The device id stands in both name fields. Later commands for a device are looked up by
        // model name, so a client can send back the entry it got here.
        entry.set_model_name(id);
        entry.set_serial_number(id);
        const KETA::ImageFormat format = device.GetFormat();
        entry.set_frame_width(format.width);
        entry.set_frame_height(format.height);
        entry.set_connection_type(APICamera::CAPTURE_DEVICE);
        entry.set_fps(StreamFps());
        // Fixed to false, in line with the settings handlers, which refuse capture devices.
        entry.set_camera_settings_available(false);
        entry.set_enable_gaze_correction(device.IsGazeCorrectionEnabled());
        entry.set_gaze_correction_available(device.IsGazeCorrectionAvailable());
        entry.set_enable_background_blur(device.IsBackgroundBlurEnabled());
        entry.set_background_blur_available(device.IsBackgroundBlurAvailable());
    });
    Answer(response, APIResponse::SUCCESS);
}

// Starts from the active list and appends the device ids that captureDeviceManager reports as
// available. The appended entries carry just names and connection type; size, rate and feature
// flags keep their protobuf defaults because no device object is asked for them.
void APICommandManager::GetAvailableCameras(APICommand& command, APIResponse& response)
{
    GetActiveCameras(command, response);
    std::vector<std::string> ids;
    captureDeviceManager.GetAvailableDevices(ids, true);
    for (const std::string& id : ids) {
        if (IsOwnVirtualCamera(id))
            continue;
        APICamera& entry = *response.add_cameras();
        entry.set_model_name(id);
        entry.set_serial_number(id);
        entry.set_connection_type(APICamera::CAPTURE_DEVICE);
    }
    Answer(response, APIResponse::SUCCESS);
}

// What the handlers share.

bool APICommandManager::IsCameraDiscovered(const APICommand& command)
{
    // True for a USB or Wi-Fi camera that the service already holds. Session and stream handlers
    // then answer SUCCESS and leave it alone, since its opening and starting belong to the event
    // reactions. A command without a camera, or one for a capture device, gives false. The count
    // is checked here, so an unvalidated command may be passed.
    if (command.cameras_size() == 0)
        return false;
    const APICamera& entry = command.cameras(0);
    const bool maker
        = entry.connection_type() == APICamera::USB || entry.connection_type() == APICamera::WIRELESS;
    return maker && cameraManager.GetCamera(entry.model_name(), entry.serial_number()) != nullptr;
}

// Lets StartCameraStream tell a held Wi-Fi camera that still needs a start from one that does not.
// The proxy is looked up twice: once without the lock to leave early, and again under the forward
// lock, because it may have gone while this call waited. Needs a command with a camera in it.
bool APICommandManager::IsFramePortRefused(const APICommand& command)
{
    Camera* camera
        = cameraManager.GetCamera(command.cameras(0).model_name(), command.cameras(0).serial_number());
    // Without a proxy (a USB camera, or the Wi-Fi one while a deferred open
    // holds the proxy lock) there is no frame port: no wait for that lock.
    if (camera == nullptr || camera->GetProxy() == nullptr)
        return false;
    ScopedLock lock(proxyManager.ForwardLock());
    const Proxy* proxy = camera->GetProxy();
    return proxy != nullptr && proxy->IsFramePortRefused();
}

// Finds the camera by model name and serial number. On nullptr the response already holds ERROR
// and the reason is logged, so callers simply return. A null deviceText skips the capture device
// test, for handlers that have dealt with devices before or take them too.
Camera* APICommandManager::FindCommandCamera(
    const APICommand& command, APIResponse& response, const char* deviceText, const char* notFoundText)
{
    if (deviceText != nullptr && IsCaptureDevice(command)) {
        Fail(response, deviceText, kLogWarning);
        return nullptr;
    }
    Camera* camera
        = cameraManager.GetCamera(command.cameras(0).model_name(), command.cameras(0).serial_number());
    if (camera == nullptr)
        Fail(response, notFoundText, kLogWarning);
    return camera;
}

// Passes the command on unchanged and lets the helper's answer become the caller's response. The
// result is true only when the send succeeded. After a failed send the response stays as
// SendCommand left it; just the case without a proxy gets its ERROR from here.
bool APICommandManager::ForwardToProxy(
    Camera* camera, const APICommand& command, APIResponse& response, const char* errorText)
{
    bool sent = false;
    {
        // No proxy goes while a command is forwarded through it.
        ScopedLock lock(proxyManager.ForwardLock());
        // Fetched again under the lock although callers tested it before: the proxy they saw may
        // have been destroyed since then.
        Proxy* proxy = camera->GetProxy();
        if (proxy != nullptr) {
            sent = proxy->SendCommand(command, response);
        } else {
            Answer(response, APIResponse::ERROR);
        }
    }
    if (!sent)
        Logger::Log(errorText, kLogError);
    return sent;
}

// The result tells whether the device was found, not whether the action worked. An action that can
// fail must report that itself, through a captured flag or by filling the response. When the
// device is missing, the action does not run and the response is already ERROR.
bool APICommandManager::WithCommandDevice(const APICommand& command, APIResponse& response,
    const char* notFoundText, const std::function<void(ICaptureDevice&)>& act)
{
    if (captureDeviceManager.WithDevice(command.cameras(0).model_name(), act))
        return true;
    Fail(response, notFoundText, kLogWarning);
    return false;
}

// Starts from shown = true so that an id without a device leads to no destroy: the lambda does not
// run then and the flag keeps its value. The destroy stands outside the lambda because it takes
// the device lock itself.
void APICommandManager::DestroyDeviceUnlessShown(const std::string& id)
{
    // Decided while the device lock holds the device; the destroy finds it again.
    bool shown = true;
    captureDeviceManager.WithDevice(
        id, [&](ICaptureDevice& held) { shown = sceneManager.IsSourceInAnyScene(&held); });
    if (!shown)
        captureDeviceManager.DestroyDevice(id);
}

// Sessions and streams.

void APICommandManager::OpenCameraSession(APICommand& command, APIResponse& response)
{
    // Three ways from here: a USB camera is opened directly, a Wi-Fi camera goes to a proxy
    // helper, and any other connection type is taken as a capture device. A maker camera that is
    // already held never reaches the switch.
    if (!CameraCommandValid(command, response))
        return;
    if (IsCameraDiscovered(command)) {
        Logger::Log("OpenCameraSession: camera already discovered", kLogInfo);
        Answer(response, APIResponse::SUCCESS);
        return;
    }
    const APICamera& entry = command.cameras(0);
    switch (entry.connection_type()) {
    case APICamera::USB: {
        // Held until the case returns, so it covers the whole open and the answer after it.
        CameraBusy::Scope busy = cameraManager.HoldApiBusy();
        if (cameraManager.OpenCamera(entry.model_name(), entry.serial_number(), true, false))
            Answer(response, APIResponse::SUCCESS);
        else
            Fail(response, "OpenCameraSession: unable to open camera session", kLogError);
        return;
    }
    case APICamera::WIRELESS: {
        // Its waits for the helper hold no other client.
        if (AnswerLater(command))
            return;
        // Reached when AnswerLater did not take the command; the open then runs here and the
        // caller waits for it. The flag is needed for the call and not used afterwards, and the
        // response is filled on both outcomes by the calls below.
        bool alreadyHeld = false;
        OpenProxiedCamera(command, response, "OpenCameraSession", alreadyHeld);
        return;
    }
    default:
        break;
    }
    // The own virtual camera is turned down before any open is tried, and with the same text and
    // code as a device that fails to open.
    if (IsOwnVirtualCamera(entry.model_name()) || !captureDeviceManager.OpenDevice(entry.model_name())) {
        Fail(response, "OpenCameraSession: unable to open capture device session", kLogError);
        return;
    }
    Answer(response, APIResponse::SUCCESS);
}

// Does the proxied open without validating the command or looking for a held camera. The caller
// gets the camera, or nullptr with the response filled, and learns from alreadyHeld whether the
// service had that camera before.
Camera* APICommandManager::OpenCameraSessionAny(APICommand& command, APIResponse& response, bool& alreadyHeld)
{
    return OpenProxiedCamera(command, response, "OpenCameraSessionAny", alreadyHeld);
}

// Creates the proxy, forwards the open and hands the result to AdoptProxiedCamera. On success the
// response remains the helper's own answer, which is also where the camera's identity is read
// from. The handler name serves only for the log lines.
Camera* APICommandManager::OpenProxiedCamera(
    APICommand& command, APIResponse& response, const std::string& handler, bool& alreadyHeld)
{
    Proxy* proxy = proxyManager.CreateWifiCameraProxy();
    if (proxy == nullptr) {
        Fail(response, (handler + ": error creating proxy").c_str(), kLogError);
        return nullptr;
    }
    bool opened = false;
    {
        // The lock covers just the send and is let go before the adoption, which may destroy the
        // proxy.
        ScopedLock lock(proxyManager.ForwardLock());
        opened = proxy->SendCommand(command, response);
    }
    return AdoptProxiedCamera(proxy, opened, response, handler, alreadyHeld);
}

// The proxied open in three steps: check and clear the slot under the operations lock, create the
// helper and send under the forward lock alone, then take the operations lock again to adopt the
// camera. Other operations can run during the middle step, so what was checked in the first must
// be checked again in the last.
void APICommandManager::OpenProxiedCameraLater(DeferredCommands::Deferred& deferred, APIResponse& response)
{
    constexpr int kSlot = ProxyManager::kWifiCameraProxySlot;
    // One deadline, the one the command was deferred with, stands over the whole open, so the
    // steps share what is left of it instead of each starting afresh.
    const Proxy::DeadlineScope whole(deferred.deadline);
    Proxy* proxy = nullptr;
    uint64_t made = 0;
    bool opened = false;
    {
        UniqueLock operations(operationsMutex);
        // A StopAll or a change of mode since it came: the open no longer fits.
        if (!IsEventGenerationCurrent(deferred.generation)) {
            Fail(response, "OpenCameraSession: unable to open camera session", kLogError);
            return;
        }
        // Taken while the operations lock is still held, so nothing can be forwarded through the
        // old proxy or use the slot between the destroy and the create.
        UniqueLock forwarding(proxyManager.ForwardLock());
        // Its camera is detached while the operations lock keeps it.
        proxyManager.DestroyProxyLocked(kSlot);
        // From here the slow part, creating the helper and waiting for its answer, blocks only
        // those who need the forward lock.
        operations.Unlock();
        proxy = proxyManager.CreateProxyLocked(kSlot);
        if (proxy != nullptr) {
            // Remembered to recognise this very proxy later. The pointer would not do: once it is
            // destroyed, a new proxy could lie at the same address.
            made = proxyManager.MadeNumber(kSlot);
            opened = proxy->SendCommand(deferred.command, response);
        }
    }
    // Taken after the block above has released the forward lock. Locking it while still holding
    // that one would reverse the order used at the start, operations before forward, and could
    // deadlock.
    ScopedLock operations(operationsMutex);
    if (proxy == nullptr) {
        Fail(response, "OpenCameraSession: error creating proxy", kLogError);
        return;
    }
    // Replaced meanwhile by a reaction's open, which holds the camera now.
    if (!proxyManager.HoldsMade(kSlot, made)) {
        // The proxy pointer may be dangling here, so it is neither used nor destroyed; the slot
        // now belongs to someone else.
        Fail(response, "OpenCameraSession: unable to open camera session", kLogError);
        return;
    }
    // The helper may have opened the camera, but the command is out of date. Clearing opened makes
    // AdoptProxiedCamera destroy the proxy. ERROR is set here because that method writes no code
    // when opened is false, and the helper's SUCCESS would otherwise reach the caller.
    if (!IsEventGenerationCurrent(deferred.generation)) {
        opened = false;
        Answer(response, APIResponse::ERROR);
    }
    bool alreadyHeld = false;
    AdoptProxiedCamera(proxy, opened, response, "OpenCameraSession", alreadyHeld);
}

// Turns a helper's answer into a held camera. The name and serial number come from the answer, not
// from the command. Without a successful open and an identity, the proxy is destroyed and nullptr
// returned, so no helper stays behind without a camera.
Camera* APICommandManager::AdoptProxiedCamera(
    Proxy* proxy, bool opened, APIResponse& response, const std::string& handler, bool& alreadyHeld)
{
    const std::optional<Proxy::CameraIdentity> identity = Proxy::OpenedCamera(response);
    if (!opened || !identity) {
        proxyManager.DestroyWifiCameraProxy();
        Logger::Log(handler + ": unable to open camera session", kLogError);
        // The open was sent and answered, yet the answer names no camera. Its code must be
        // replaced, or the caller would be told of a session that does not exist. After a failed
        // send the response is left as it is.
        if (opened)
            Answer(response, APIResponse::ERROR);
        return nullptr;
    }
    // Must be asked before the add below; afterwards the lookup would find the camera just added.
    alreadyHeld = cameraManager.GetCamera(identity->modelName, identity->serialNumber) != nullptr;
    return cameraManager.AddProxyCamera(identity->modelName, identity->serialNumber, proxy);
}

void APICommandManager::CloseCameraSession(APICommand& command, APIResponse& response)
{
    // Closes capture devices only. A maker camera that is held gets SUCCESS without being closed,
    // and one that is not held gets ERROR.
    if (!CameraCommandValid(command, response))
        return;
    if (IsCameraDiscovered(command)) {
        Logger::Log("CloseCameraSession: camera already discovered", kLogInfo);
        Answer(response, APIResponse::SUCCESS);
        return;
    }
    if (!IsCaptureDevice(command)) {
        Fail(response, "CloseCameraSession: unable to find camera", kLogWarning);
        return;
    }
    // May start as false here, unlike in DestroyDeviceUnlessShown, because a missing device
    // returns before the flag is read.
    bool shown = false;
    if (!WithCommandDevice(command, response, "CloseCameraSession: unable to find capture device",
            [&](ICaptureDevice& held) { shown = sceneManager.IsSourceInAnyScene(&held); }))
        return;
    // A scene still shows it: it stays open, and the caller learns it was not closed.
    if (shown) {
        Fail(response, "CloseCameraSession: capture device is a source of a scene", kLogWarning);
        return;
    }
    // Called after WithCommandDevice has returned, since the destroy takes the device lock on its
    // own.
    captureDeviceManager.DestroyDevice(command.cameras(0).model_name());
    Answer(response, APIResponse::SUCCESS);
}

void APICommandManager::CloseAllCameraSessions(APICommand&, APIResponse& response)
{
    {
        // The inner block ends the busy scope before the capture devices are closed. Unlike
        // DestroyAllCameras, this handler takes no source out of any scene.
        CameraBusy::Scope busy = cameraManager.HoldApiBusy();
        cameraManager.CloseAllCameras();
    }
    captureDeviceManager.CloseAllDevices();
    Answer(response, APIResponse::SUCCESS);
}

void APICommandManager::StartCameraStreamCommand(APICommand& command, APIResponse& response)
{
    StartCameraStream(command, response, true);
}

// With checkDiscovered, a held USB camera gets SUCCESS at once, since it has no proxy and so no
// refused port; a held Wi-Fi camera goes on only if its frame port was refused. Without it, a held
// camera is started in either case. Devices, cameras used directly and proxied cameras then each
// take their own branch.
void APICommandManager::StartCameraStream(APICommand& command, APIResponse& response, bool checkDiscovered)
{
    if (!CameraCommandValid(command, response))
        return;
    // A held camera is the reactions' own, but one whose start could not
    // serve its frame port has not started: a start tries again.
    if (checkDiscovered && IsCameraDiscovered(command) && !IsFramePortRefused(command)) {
        Logger::Log("StartCameraStream: camera already discovered", kLogInfo);
        Answer(response, APIResponse::SUCCESS);
        return;
    }
    if (IsCaptureDevice(command)) {
        const std::string id = command.cameras(0).model_name();
        bool started = false;
        if (!WithCommandDevice(command, response, "StartCameraStream: unable to find capture device",
                [&](ICaptureDevice& device) {
                    // A session open already only logs a warning.
                    device.OpenSession(id);
                    device.StartStreaming();
                    // Success is judged by the status after the calls, not by their results, so a
                    // device that was streaming already counts as started.
                    started = device.GetStatus() == CaptureDeviceStatus::Streaming;
                }))
            return;
        if (started)
            Answer(response, APIResponse::SUCCESS);
        else
            Fail(response, "StartCameraStream: unable to start capture device stream", kLogError);
        return;
    }
    Camera* camera
        = FindCommandCamera(command, response, nullptr, "StartCameraStream: unable to find camera");
    if (camera == nullptr)
        return;
    if (camera->GetProxy() == nullptr) {
        if (camera->StartStreamAsync())
            Answer(response, APIResponse::SUCCESS);
        else
            Fail(response, "StartCameraStream: unable to start camera stream", kLogError);
        return;
    }
    // The proxy seen above is not passed on; the callee fetches it again under the forward lock
    // and answers ERROR if it has gone.
    StartProxiedStream(camera, command, response);
}

// Order matters: frame port, then the start command, then the preview command. The port has to
// exist before the helper is told to send frames, and it is destroyed again if either command
// fails. The forward lock is held throughout, so no other command gets in between and the proxy
// cannot go.
void APICommandManager::StartProxiedStream(Camera* camera, const APICommand& command, APIResponse& response)
{
    ScopedLock lock(proxyManager.ForwardLock());
    Proxy* proxy = camera->GetProxy();
    if (proxy == nullptr) {
        Fail(response, "StartCameraStream: unable to start camera proxy streaming", kLogError);
        return;
    }
    // The start and the preview are one command of the caller's.
    const Proxy::DeadlineScope bothSteps(proxy->ForwardDeadline());
    // Not forwarded: the helper's frames would go to whoever holds the name.
    if (!proxy->CreateFramePort()) {
        Fail(response, "StartCameraStream: unable to start camera proxy streaming", kLogError);
        return;
    }
    const bool streaming = proxy->SendCommand(command, response);
    if (!streaming) {
        proxy->DestroyFramePort();
        // Just a log here, as the response already holds what the failed send left in it.
        Logger::Log("StartCameraStream: unable to start camera proxy streaming", kLogError);
        return;
    }
    // Built anew because the caller's command carries the start type. The names come from the
    // camera object, and the connection type is fixed, as only Wi-Fi cameras have a proxy.
    APICommand preview;
    preview.set_command_type(APICommand::CAMERA_START_PREVIEW);
    APICamera& entry = *preview.add_cameras();
    entry.set_model_name(camera->GetModelName());
    entry.set_serial_number(camera->GetSerialNumber());
    entry.set_connection_type(APICamera::WIRELESS);
    // Kept apart so that the helper's answer to the preview does not mix into the caller's
    // response.
    APIResponse previewResponse;
    if (!proxy->SendCommand(preview, previewResponse)) {
        proxy->DestroyFramePort();
        Logger::Log("StartCameraStream: unable to start camera proxy preview stream", kLogError);
        // The start succeeded before this, so the response may hold its SUCCESS and has to be
        // overwritten.
        Answer(response, APIResponse::ERROR);
        return;
    }
    Answer(response, APIResponse::SUCCESS);
}

void APICommandManager::StopCameraStream(APICommand& command, APIResponse& response)
{
    // Stops capture devices only. For a held maker camera the answer is SUCCESS although its
    // stream goes on; a maker camera that is not held is an error.
    if (!CameraCommandValid(command, response))
        return;
    if (IsCameraDiscovered(command)) {
        Logger::Log("StopCameraStream: camera already discovered", kLogInfo);
        Answer(response, APIResponse::SUCCESS);
        return;
    }
    if (!IsCaptureDevice(command)) {
        Fail(response, "StopCameraStream: unable to find camera", kLogWarning);
        return;
    }
    // Its session stays open.
    if (WithCommandDevice(command, response, "StopCameraStream: unable to find capture device",
            [](ICaptureDevice& device) { device.StopStreaming(); }))
        Answer(response, APIResponse::SUCCESS);
}

// Previews, never forwarded to a proxy.

void APICommandManager::StartCameraPreview(APICommand& command, APIResponse& response)
{
    // There is no test for a held camera here, unlike in the stream handlers: a preview is
    // switched on the held camera object itself.
    if (!CameraCommandValid(command, response))
        return;
    if (IsCaptureDevice(command)) {
        if (WithCommandDevice(command, response, "StartCameraPreview: unable to find capture device",
                [](ICaptureDevice& device) { device.StartPreview(); }))
            Answer(response, APIResponse::SUCCESS);
        return;
    }
    Camera* camera
        = FindCommandCamera(command, response, nullptr, "StartCameraPreview: unable to find camera");
    if (camera == nullptr)
        return;
    camera->StartPreview();
    Answer(response, APIResponse::SUCCESS);
}

void APICommandManager::StopCameraPreview(APICommand& command, APIResponse& response)
{
    if (!CameraCommandValid(command, response))
        return;
    if (IsCaptureDevice(command)) {
        // A missing device returns here with its error set, so the cleanup below runs only after a
        // preview was really stopped.
        if (!WithCommandDevice(command, response, "StopCameraPreview: unable to find capture device",
                [](ICaptureDevice& device) { device.StopPreview(); }))
            return;
        // The answer is about the preview alone. Whether the device is then destroyed or stays
        // because a scene shows it does not change the response.
        Answer(response, APIResponse::SUCCESS);
        // After the device lock is let go: the destroy takes it itself.
        DestroyDeviceUnlessShown(command.cameras(0).model_name());
        return;
    }
    Camera* camera
        = FindCommandCamera(command, response, nullptr, "StopCameraPreview: unable to find camera");
    if (camera == nullptr)
        return;
    camera->StopPreview();
    Answer(response, APIResponse::SUCCESS);
}

// Recording, focus and time.

void APICommandManager::RunCameraAction(
    APICommand& command, APIResponse& response, const CameraActionTexts& texts, bool (Camera::*action)())
{
    // The common path of recording, focus and time sync. Capture devices are refused, a camera
    // with a proxy gets the whole command forwarded, and for any other camera the given member
    // function is called. A new action of this kind needs only its four texts and a Camera method
    // that returns bool.
    if (!CameraCommandValid(command, response))
        return;
    Camera* camera = FindCommandCamera(command, response, texts.captureDevice, texts.notFound);
    if (camera == nullptr)
        return;
    if (camera->GetProxy() != nullptr) {
        ForwardToProxy(camera, command, response, texts.forward);
        return;
    }
    // Taken after the proxy branch, so a forwarded command does not hold the busy scope while it
    // waits for the helper.
    CameraBusy::Scope busy = cameraManager.HoldApiBusy();
    if ((camera->*action)())
        Answer(response, APIResponse::SUCCESS);
    else
        Fail(response, texts.failure, kLogError);
}

void APICommandManager::StartCameraRecording(APICommand& command, APIResponse& response)
{
    // The texts are matched by position: capture device, not found, forwarding failed, action
    // failed. They are all plain strings, so two in the wrong order would still compile and log
    // the wrong reason.
    RunCameraAction(command, response,
        {"StartCameraRecording: camera recording not supported with capture devices",
            "StartCameraRecording: unable to find camera",
            "StartCameraRecording: error sending proxy command",
            "StartCameraRecording: unable to start recording"},
        &Camera::StartRecording);
}

void APICommandManager::StopCameraRecording(APICommand& command, APIResponse& response)
{
    RunCameraAction(command, response,
        {"StopCameraRecording: camera recording not supported with capture devices",
            "StopCameraRecording: unable to find camera", "StopCameraRecording: error sending proxy command",
            "StopCameraRecording: unable to stop recording"},
        &Camera::StopRecording);
}

void APICommandManager::PushToFocus(APICommand& command, APIResponse& response)
{
    RunCameraAction(command, response,
        {"PushToFocus: push to focus not supported with capture devices",
            "PushToFocus: unable to find camera", "PushToFocus: error sending proxy command",
            "PushToFocus: unable to push to focus"},
        &Camera::PushToFocus);
}

void APICommandManager::SyncTime(APICommand& command, APIResponse& response)
{
    RunCameraAction(command, response,
        {"SyncTime: sync time not supported with capture devices", "SyncTime: unable to find camera",
            "SyncTime: error sending proxy command", "SyncTime: unable to sync camera time"},
        &Camera::SyncTime);
}

// Settings.

void APICommandManager::GetCameraSettings(APICommand& command, APIResponse& response)
{
    // Reads the settings afresh from the camera, then answers from a copy. A proxied camera is
    // forwarded before the availability test, so for that one the helper decides.
    if (!CameraCommandValid(command, response))
        return;
    Camera* camera = FindCommandCamera(command, response,
        "GetCameraSettings: camera settings not supported with capture devices",
        "GetCameraSettings: unable to find camera");
    if (camera == nullptr)
        return;
    if (camera->GetProxy() != nullptr) {
        ForwardToProxy(camera, command, response, "GetCameraSettings: error sending proxy command");
        return;
    }
    if (!camera->IsCameraSettingsAvailable()) {
        Fail(response, "GetCameraSettings: camera settings unavailable for this camera", kLogWarning);
        return;
    }
    CameraBusy::Scope busy = cameraManager.HoldApiBusy();
    // Loaded before the copy is taken, so that the answer reflects what this load brought in
    // rather than older values.
    if (!camera->LoadSettings()) {
        Fail(response, "GetCameraSettings: unable to load camera settings", kLogError);
        return;
    }
    const std::unique_ptr<CameraSettings> copy = camera->GetSettingsCopy();
    if (!copy) {
        Fail(response, "GetCameraSettings: unable to retrieve camera settings", kLogError);
        return;
    }
    APICamera& entry = *response.add_cameras();
    // The names are echoed from the command, so the caller can match the answer to its request.
    entry.set_model_name(command.cameras(0).model_name());
    entry.set_serial_number(command.cameras(0).serial_number());
    // Both ends are included, so with types 1 to 8 the entry is offered eight settings, in the
    // order of their numbers.
    for (int32_t type = CameraSettings::kFirstType; type <= CameraSettings::kLastType; ++type)
        FillApiCameraSetting(copy->Get(type), type, &entry);
    Answer(response, APIResponse::SUCCESS);
}

void APICommandManager::SetCameraSettings(APICommand& command, APIResponse& response)
{
    // The settings are checked only if the camera part passed. When the first check fails the code
    // is already set, and setting the same one again changes nothing.
    if (!CameraCommandValid(command, response) || !ValidateCameraSettings(&command)) {
        Answer(response, APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    Camera* camera = FindCommandCamera(command, response,
        "SetCameraSettings: camera settings not supported with capture devices",
        "SetCameraSettings: unable to find camera");
    if (camera == nullptr)
        return;
    if (camera->GetProxy() != nullptr) {
        ForwardToProxy(camera, command, response, "SetCameraSettings: error sending proxy command");
        return;
    }
    if (!camera->IsCameraSettingsAvailable()) {
        Fail(response, "SetCameraSettings: camera settings unavailable for this camera", kLogWarning);
        return;
    }
    CameraBusy::Scope busy = cameraManager.HoldApiBusy();
    // Loading first means that settings the command does not mention go back with the values just
    // read, not with stale ones.
    if (!camera->LoadSettings()) {
        Fail(response, "SetCameraSettings: unable to load camera settings", kLogError);
        return;
    }
    std::unique_ptr<CameraSettings> copy = camera->GetSettingsCopy();
    if (!copy) {
        Fail(response, "SetCameraSettings: unable to retrieve camera settings", kLogError);
        return;
    }
    for (const APICameraSetting& wanted : command.cameras(0).camera_settings()) {
        const int32_t type = wanted.type();
        // An unknown type is skipped without a log. This also keeps the index into kSetErrors
        // within the table.
        if (!CameraSettings::IsSettingType(type))
            continue;
        CameraSetting* setting = copy->Get(type);
        // A refused value is logged; the others are still taken.
        if (setting == nullptr || !setting->SetValue(wanted.current_value()))
            Logger::Log(kSetErrors[static_cast<size_t>(type - CameraSettings::kFirstType)], kLogError);
    }
    // The edited copy is handed over in one piece and copy is empty from here on. Until this line
    // the camera's own settings are untouched.
    camera->SetSettings(std::move(copy));
    if (!camera->ApplySettings()) {
        Fail(response, "SetCameraSettings: unable to apply camera settings", kLogError);
        return;
    }
    // Saved only after the camera has taken the settings. A failure here answers ERROR although
    // they are already applied.
    if (!cameraManager.SaveCameras()) {
        Fail(response, "SetCameraSettings: unable to save cameras", kLogError);
        return;
    }
    Answer(response, APIResponse::SUCCESS);
}

// Gaze correction and background blur: nothing is saved here, the flags reach
// the files at their next save.

void APICommandManager::SwitchCameraFeature(APICommand& command, APIResponse& response, bool blur)
{
    // One body for both features; blur selects the texts, the wanted flag and the methods. Each
    // place that chooses by it must name the same feature, or one would be tested and the other
    // switched.
    if (!CameraCommandValid(command, response))
        return;
    const std::string name = blur ? "EnableBackgroundBlur" : "EnableGazeCorrection";
    const std::string feature = blur ? "background blur" : "gaze correction";
    const bool wanted
        = blur ? command.cameras(0).enable_background_blur() : command.cameras(0).enable_gaze_correction();
    // Takes the state read back after the switch, not the wanted one, so the log shows what really
    // took effect. The answer is SUCCESS either way.
    const auto report = [&](bool enabled) {
        Logger::Log(name + ": " + (enabled ? "enabled" : "disabled"), kLogInfo);
        Answer(response, APIResponse::SUCCESS);
    };
    if (IsCaptureDevice(command)) {
        const std::string unavailable = name + ": " + feature + " unavailable for this capture device";
        // The result can be ignored: a missing device has its error set by WithCommandDevice, and
        // a found one is answered inside the lambda.
        WithCommandDevice(command, response, (name + ": unable to find capture device").c_str(),
            [&](ICaptureDevice& device) {
                if (!(blur ? device.IsBackgroundBlurAvailable() : device.IsGazeCorrectionAvailable())) {
                    Fail(response, unavailable.c_str(), kLogWarning);
                    return;
                }
                blur ? device.SetBackgroundBlurEnabled(wanted) : device.SetGazeCorrectionEnabled(wanted);
                report(blur ? device.IsBackgroundBlurEnabled() : device.IsGazeCorrectionEnabled());
            });
        return;
    }
    Camera* camera
        = FindCommandCamera(command, response, nullptr, (name + ": unable to find camera").c_str());
    if (camera == nullptr)
        return;
    if (camera->GetProxy() != nullptr) {
        ForwardToProxy(camera, command, response, (name + ": error sending proxy command").c_str());
        return;
    }
    // Tested after the proxy branch, so for a forwarded command availability is left to the
    // helper.
    if (!(blur ? camera->IsBackgroundBlurAvailable() : camera->IsGazeCorrectionAvailable())) {
        Fail(response, (name + ": " + feature + " unavailable for this camera").c_str(), kLogWarning);
        return;
    }
    blur ? camera->SetBackgroundBlurEnabled(wanted) : camera->SetGazeCorrectionEnabled(wanted);
    report(blur ? camera->IsBackgroundBlurEnabled() : camera->IsGazeCorrectionEnabled());
}

void APICommandManager::EnableGazeCorrection(APICommand& command, APIResponse& response)
{
    SwitchCameraFeature(command, response, false);
}

void APICommandManager::EnableBackgroundBlur(APICommand& command, APIResponse& response)
{
    SwitchCameraFeature(command, response, true);
}

// The pairing service's events.

void APICommandManager::CameraEventCommand(APICommand& command, APIResponse& response)
{
    // The answer confirms receipt only. An event without a camera or of an unknown kind is logged
    // and still answered with SUCCESS.
    HandlePairingEvent(command);
    Answer(response, APIResponse::SUCCESS);
}

// Does two things with a pairing event: passes it to the client's event port, then posts an
// internal event for the service's own reactions. Complete and reconnect both become
// WifiCameraConnected; disconnect becomes WifiCameraDisconnected. Any other kind is dropped before
// either step.
void APICommandManager::HandlePairingEvent(const APICommand& command)
{
    if (command.cameras_size() == 0) {
        Logger::Log("APICommandManager::HandlePairingEvent: no pairing info provided", kLogError);
        return;
    }
    const APICamera& received = command.cameras(0);
    const char* kind = nullptr;
    CameraEventType type = CameraEventType::WifiCameraConnected;
    switch (received.event()) {
    case APICamera::PAIRING_COMPLETE:
        kind = " (complete)";
        break;
    case APICamera::PAIRING_RECONNECT:
        kind = " (reconnect)";
        break;
    case APICamera::PAIRING_DISCONNECT:
        kind = " (disconnect)";
        type = CameraEventType::WifiCameraDisconnected;
        break;
    default:
        Logger::Log("APICommandManager::HandlePairingEvent: unrecognized camera event", kLogError);
        return;
    }
    const std::string name = std::string("APICommandManager::HandlePairingEvent") + kind;
    // A fresh command with just the event, model name and two addresses, so nothing else the
    // sender put into its message is passed on.
    APICommand forward;
    forward.set_command_type(APICommand::CAMERA_EVENT);
    APICamera& entry = *forward.add_cameras();
    entry.set_event(received.event());
    entry.set_model_name(received.model_name());
    entry.set_mac_address(received.mac_address());
    entry.set_ip_address(received.ip_address());
    // A client that does not answer costs at most the notice limit and a log line. The internal
    // event below is posted regardless, so the reactions do not depend on a listening client.
    if (!SendNotice(forward, PortName(PortKind::kCameraEvent)))
        Logger::Log(name + ": error sending camera event to client", kLogError);
    PostEvent(std::make_unique<CameraEvent>(&upwardCalls, type));
    // A disconnect is logged without its kind, while the other two keep it. A completed pairing,
    // for instance, starts with "APICommandManager::HandlePairingEvent (complete): ", followed by
    // the two addresses.
    const std::string prefix
        = type == CameraEventType::WifiCameraDisconnected ? "APICommandManager::HandlePairingEvent" : name;
    Logger::Log(
        prefix + ": " + MakeValidUtf8(received.mac_address()) + " " + MakeValidUtf8(received.ip_address()),
        kLogInfo);
}

// Every camera and device at once.

void APICommandManager::DestroyAllCamerasCommand(APICommand&, APIResponse& response)
{
    DestroyAllCameras(true, true);
    Answer(response, APIResponse::SUCCESS);
}

// Takes each source out of the scenes before its owner destroys it; in the other order a scene
// could be left with a pointer to a destroyed object. The two flags let a caller clear one kind
// and keep the other.
void APICommandManager::DestroyAllCameras(bool cameras, bool captureDevices)
{
    if (cameras) {
        for (Camera* camera : cameraManager.GetCameras())
            sceneManager.RemoveSourceFromAllScenes(camera);
        // Begins after the scenes are done and ends with this block, so it covers the clearing of
        // the cameras and not the device part.
        CameraBusy::Scope busy = cameraManager.HoldApiBusy();
        cameraManager.ClearCameras();
    }
    if (captureDevices) {
        // The pointers are collected first and the scenes changed once the walk has ended. They
        // are used before DestroyAllDevices and must not be kept beyond it.
        std::vector<ICaptureDevice*> devices;
        captureDeviceManager.ForEachDevice(
            [&devices](ICaptureDevice& device) { devices.push_back(&device); });
        for (ICaptureDevice* device : devices)
            sceneManager.RemoveSourceFromAllScenes(device);
        captureDeviceManager.DestroyAllDevices();
    }
}

void APICommandManager::LoadCamerasCommand(APICommand&, APIResponse& response)
{
    // Everything held is removed before the files are read, so loading replaces and does not
    // merge. If loading then fails, the earlier cameras and devices are gone all the same.
    DestroyAllCameras(true, true);
    if (!cameraManager.LoadCameras()) {
        // The capture devices are not loaded once the cameras have failed, so ERROR can mean that
        // neither list is there.
        Answer(response, APIResponse::ERROR);
        return;
    }
    Answer(response, captureDeviceManager.LoadDevices() ? APIResponse::SUCCESS : APIResponse::ERROR);
}

void APICommandManager::SaveCamerasCommand(APICommand&, APIResponse& response)
{
    // The cameras are saved first, and if that fails the devices are not saved at all. ERROR from
    // the second step means that the cameras were written and the devices were not.
    if (!cameraManager.SaveCameras()) {
        Answer(response, APIResponse::ERROR);
        return;
    }
    Answer(response, captureDeviceManager.SaveDevices() ? APIResponse::SUCCESS : APIResponse::ERROR);
}

void APICommandManager::AddCameraCommands(HandlerTable& table)
{
    using M = APICommandManager;
    // Each handler has the same signature, command and response. That is why StartCameraStream and
    // DestroyAllCameras, which take other parameters, are entered through their Command wrappers.
    // A new camera command needs its row here to be reached through the table.
    table.insert({
        {APICommand::CAMERA_GET_AVAILABLE_LIST, &M::GetAvailableCameras},
        {APICommand::CAMERA_GET_ACTIVE_LIST, &M::GetActiveCameras},
        {APICommand::CAMERA_OPEN_SESSION, &M::OpenCameraSession},
        {APICommand::CAMERA_CLOSE_SESSION, &M::CloseCameraSession},
        {APICommand::CAMERA_CLOSE_ALL_SESSIONS, &M::CloseAllCameraSessions},
        {APICommand::CAMERA_DESTROY_ALL, &M::DestroyAllCamerasCommand},
        {APICommand::CAMERA_START_STREAM, &M::StartCameraStreamCommand},
        {APICommand::CAMERA_STOP_STREAM, &M::StopCameraStream},
        {APICommand::CAMERA_START_PREVIEW, &M::StartCameraPreview},
        {APICommand::CAMERA_STOP_PREVIEW, &M::StopCameraPreview},
        {APICommand::CAMERA_START_RECORDING, &M::StartCameraRecording},
        {APICommand::CAMERA_STOP_RECORDING, &M::StopCameraRecording},
        {APICommand::CAMERA_GET_SETTINGS, &M::GetCameraSettings},
        {APICommand::CAMERA_SET_SETTINGS, &M::SetCameraSettings},
        {APICommand::CAMERA_PUSH_TO_FOCUS, &M::PushToFocus},
        {APICommand::CAMERA_SYNC_TIME, &M::SyncTime},
        {APICommand::CAMERA_ENABLE_GAZE_CORRECTION, &M::EnableGazeCorrection},
        {APICommand::CAMERA_ENABLE_BACKGROUND_BLUR, &M::EnableBackgroundBlur},
        {APICommand::CAMERA_EVENT, &M::CameraEventCommand},
        {APICommand::CAMERA_LOAD, &M::LoadCamerasCommand},
        {APICommand::CAMERA_SAVE, &M::SaveCamerasCommand},
    });
}
