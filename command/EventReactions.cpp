// The command manager's reactions to cameras and capture devices coming and
// going. The camera reactions run from CameraEvent::Send on the event sender's
// thread, each under the operations lock for its whole length, so the command
// thread never deletes a camera, device or scene slot under them.
#include "command/APICommandManager.h"

#include "camera/CameraEvent.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/PortNames.h"
#include "scene/Scene.h"

using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxapi::APIResponse;

namespace {

// Turns the arrival and departure of cameras into changes of what the service holds and what scene
// 0 shows. The reactions that open, place or remove cameras take the operations lock and then
// check the event's generation, so an event from before a stop changes nothing. In headless mode
// they start or destroy the single headless camera run; otherwise they open cameras and edit only
// the rearmost slot of scene 0. Placing and opening go through the ordinary command handlers, fed
// with commands built here. Capture device changes are only queued for the device manager.
constexpr uint32_t kDefaultSceneId = 0;
// The rearmost slot, which scene 0 keeps for the camera the reactions place.
constexpr uint32_t kDefaultCameraZ = 31;

} // namespace

// Ask this only with the operations lock held. A change of mode begins a new generation, so an
// answer taken before the lock could be out of date by the time the reaction acts on it.
bool APICommandManager::IsReactionCurrent(uint64_t generation)
{
    if (IsEventGenerationCurrent(generation))
        return true;
    Logger::Log("APICommandManager: camera event from before a stop ignored", kLogDebug);
    return false;
}

// False means only that the limit of streaming cameras is reached. An outdated event and the
// headless path both answer true, whatever the headless run came to.
bool APICommandManager::HandleCameraConnected(uint64_t generation)
{
    ScopedLock operations(operationsMutex);
    if (!IsReactionCurrent(generation))
        return true;
    if (GlobalSettings::IsHeadlessMode()) {
        // With false the run opens the USB cameras first and turns to a Wi-Fi camera only if none
        // is held after that. It does nothing while a camera is already held.
        StartHeadlessCameraStream(false);
        return true;
    }
    if (cameraManager.GetStreamingCameraCount() >= CameraManager::kMaxStreamingCameras)
        return false;
    // The hold lasts until the return, so it covers the whole opening.
    CameraBusy::Scope busy = cameraManager.HoldApiBusy();
    cameraManager.AutoOpenCameras();
    return true;
}

// Outside headless mode the result tells whether this very camera was taken out of scene 0. In
// headless mode the names are not compared: all cameras go and the answer is true. An outdated
// event answers false here, unlike in the connect reaction.
bool APICommandManager::HandleCameraDisconnected(
    const std::string& modelName, const std::string& serialNumber, uint64_t generation)
{
    ScopedLock operations(operationsMutex);
    if (!IsReactionCurrent(generation))
        return false;
    if (!GlobalSettings::IsHeadlessMode())
        return RemoveCameraFromDefaultScene(modelName, serialNumber);
    // All cameras must go before the restart below, because StartHeadlessCameraStream returns at
    // once while any camera is held.
    DestroyAllCameras(true, true);
    // The hosts still read scene 0: another camera, if one is left, feeds it.
    if (!StreamRequestsNow().empty())
        StartHeadlessCameraStream(false);
    return true;
}

// The caller holds the operations lock, as the plain pointers to slot and source are used over
// several steps. Only the rearmost slot is looked at, so a camera that was put into another slot
// of scene 0 stays there.
bool APICommandManager::RemoveCameraFromDefaultScene(
    const std::string& modelName, const std::string& serialNumber)
{
    Scene* scene = sceneManager.GetScene(kDefaultSceneId);
    if (scene == nullptr) {
        Logger::Log(
            "APICommandManager::RemoveCameraFromDefaultScene: default scene does not exist", kLogWarning);
        return false;
    }
    FrameSourceModifier* slot = scene->GetLayout(kDefaultCameraZ);
    if (slot == nullptr) {
        Logger::Log(
            "APICommandManager::RemoveCameraFromDefaultScene: no camera in the default scene", kLogInfo);
        return false;
    }
    IFrameSource* source = slot->GetSource();
    if (source == nullptr) {
        Logger::Log("APICommandManager::RemoveCameraFromDefaultScene: unable to get frame source", kLogError);
        return false;
    }
    // Must come before the static_cast below, which checks nothing itself: a capture device or
    // input stream in this slot would be read as a Camera.
    if (source->GetSourceType() != static_cast<int32_t>(FrameSourceType::Camera)) {
        Logger::Log(
            "APICommandManager::RemoveCameraFromDefaultScene: frame source is not a camera", kLogError);
        return false;
    }
    const Camera* camera = static_cast<const Camera*>(source);
    // The slot may show another camera than the one unplugged. With two cameras of one model, only
    // the serial number tells them apart, so both values have to match.
    if (camera->GetModelName() != modelName || camera->GetSerialNumber() != serialNumber) {
        Logger::Log("APICommandManager::RemoveCameraFromDefaultScene: camera doesn't match", kLogInfo);
        return false;
    }
    scene->RemoveSource(kDefaultCameraZ);
    Logger::Log(
        "APICommandManager::RemoveCameraFromDefaultScene: camera removed from default scene", kLogInfo);
    return true;
}

// The && keeps an outdated event from reaching the placing. The placing is a method of its own
// because the headless run calls it with the operations lock already held.
bool APICommandManager::AddCameraToDefaultScene(
    const std::string& modelName, const std::string& serialNumber, bool wireless, uint64_t generation)
{
    ScopedLock operations(operationsMutex);
    return IsReactionCurrent(generation) && PlaceCameraInDefaultScene(modelName, serialNumber, wireless);
}

// Runs two handlers on one command: the first adds the camera at z-order 31, the second fits it to
// the window. If only the fit fails, the answer is false and nothing here takes the camera out
// again; the headless run then destroys its cameras.
bool APICommandManager::PlaceCameraInDefaultScene(
    const std::string& modelName, const std::string& serialNumber, bool wireless)
{
    Scene* scene = sceneManager.GetScene(kDefaultSceneId);
    if (scene == nullptr) {
        Logger::Log("APICommandManager::AddCameraToDefaultScene: default scene does not exist", kLogWarning);
        return false;
    }
    // The first camera wins: a second one that is connected later does not displace it.
    if (scene->HasCameraSource()) {
        Logger::Log(
            "APICommandManager::AddCameraToDefaultScene: camera already exists in default scene", kLogInfo);
        return false;
    }
    if (cameraManager.GetCamera(modelName, serialNumber) == nullptr) {
        Logger::Log("APICommandManager::AddCameraToDefaultScene: unable to locate camera", kLogError);
        return false;
    }
    // The scene commands do it as a command of the settings application would.
    APICommand command;
    APICamera& camera = *command.add_cameras();
    camera.set_model_name(modelName);
    camera.set_serial_number(serialNumber);
    camera.set_connection_type(wireless ? APICamera::WIRELESS : APICamera::USB);
    camera.mutable_frame_modifier()->set_z_order(static_cast<int32_t>(kDefaultCameraZ));
    command.add_scenes()->set_id(static_cast<int32_t>(kDefaultSceneId));
    APIResponse added;
    // For scene 0 and a camera that is no capture device, this handler writes neither the camera
    // file nor the scene file.
    AddCameraToScene(command, added);
    if (added.response_code() != APIResponse::SUCCESS) {
        Logger::Log(
            "APICommandManager::AddCameraToDefaultScene: unable to add camera to default scene", kLogError);
        return false;
    }
    // The command is used again: its first scene entry already has id 0 and now also names the
    // slot to fit.
    command.mutable_scenes(0)->set_source_zorder(static_cast<int32_t>(kDefaultCameraZ));
    APIResponse fitted;
    SourceFitToWindow(command, fitted);
    if (fitted.response_code() != APIResponse::SUCCESS) {
        Logger::Log("APICommandManager::AddCameraToDefaultScene: unable to adjust camera layout", kLogError);
        return false;
    }
    return true;
}

// Opens the offered camera and starts its stream, also when the camera was already held. Scene 0
// is not touched directly; a FrameAvailable event leads to that.
void APICommandManager::HandleWifiCameraConnected(uint64_t generation)
{
    ScopedLock operations(operationsMutex);
    if (!IsReactionCurrent(generation))
        return;
    if (GlobalSettings::IsHeadlessMode()) {
        StartHeadlessCameraStream(true);
        return;
    }
    std::string model;
    std::string serial;
    bool alreadyHeld = false;
    if (!OpenOfferedWifiCamera(model, serial, alreadyHeld))
        return;
    if (alreadyHeld) {
        // Its first frame came long ago: it goes back into scene 0 this way.
        if (Camera* camera = cameraManager.GetCamera(model, serial)) {
            const KETA::ImageFormat format = camera->GetFormat();
            PostEvent(std::make_unique<CameraEvent>(&upwardCalls, CameraEventType::FrameAvailable, model,
                serial, format.width, format.height, GlobalSettings::GetStreamFps(), true));
        } else {
            Logger::Log(
                "APICommandManager::HandleWifiCameraConnected: could not find active camera", kLogInfo);
        }
    }
    StartWifiCameraStream(model, serial);
}

// Sends an open command that names no camera and takes the first camera of the reply as the opened
// one. `model` and `serial` are set only when the answer is true. A success without any camera
// counts as a failure, since there would be no entry to read.
bool APICommandManager::OpenOfferedWifiCamera(std::string& model, std::string& serial, bool& alreadyHeld)
{
    APICommand command;
    command.set_command_type(APICommand::CAMERA_OPEN_SESSION);
    APIResponse response;
    OpenCameraSessionAny(command, response, alreadyHeld);
    if (response.response_code() != APIResponse::SUCCESS || response.cameras_size() == 0) {
        Logger::Log("APICommandManager::HandleWifiCameraConnected: unable to open camera session", kLogInfo);
        return false;
    }
    model = response.cameras(0).model_name();
    serial = response.cameras(0).serial_number();
    return true;
}

// Both callers pass the names that OpenOfferedWifiCamera has just given them, and hold the
// operations lock. The headless run needs the result, because it goes on to wait for a first
// frame.
bool APICommandManager::StartWifiCameraStream(const std::string& model, const std::string& serial)
{
    APICommand command;
    APICamera& entry = *command.add_cameras();
    entry.set_model_name(model);
    entry.set_serial_number(serial);
    entry.set_connection_type(APICamera::WIRELESS);
    command.set_command_type(APICommand::CAMERA_START_STREAM);
    APIResponse started;
    StartCameraStream(command, started, false);
    return started.response_code() == APIResponse::SUCCESS;
}

// The inner block ends the operations lock before the waits. An outdated event leaves the whole
// method, so the pairing service is not told to shut down either.
void APICommandManager::HandleWifiCameraDisconnected(uint64_t generation)
{
    {
        ScopedLock operations(operationsMutex);
        if (!IsReactionCurrent(generation))
            return;
        if (GlobalSettings::IsHeadlessMode()) {
            DestroyAllCameras(true, true);
        } else {
            for (Camera* camera : cameraManager.GetCameras()) {
                if (!camera->IsWireless())
                    continue;
                cameraManager.DetachCameraProxy(camera);
                camera->SetStatusValue(CameraStatus::NotFound);
                // With the mark cleared, a repeated disconnect event no longer finds this camera
                // in the loop.
                camera->SetWireless(false);
                // Its sending takes the camera out of scene 0.
                PostEvent(CameraEvent::Make(CameraEventType::CameraDisconnected, *camera));
                // One event handles one wireless camera: the walk ends at the first.
                break;
            }
        }
    }
    // The pairing service is told once the helper it paired has ended; both
    // waits hold no command up, as neither has the operations lock.
    proxyManager.WaitUntilHelpersEnded();
    APICommand shutdown;
    shutdown.set_command_type(APICommand::SERVICE_SHUTDOWN);
    if (!SendNotice(shutdown, PortName(PortKind::kPairingCommand)))
        Logger::Log("HandleWifiCameraDisconnected: error shutting down pairing service", kLogError);
}

// Needs no generation check: all figures come from the event and none from a held camera, so they
// can be counted even if the camera is gone by now.
void APICommandManager::AddCameraStats(const CameraEvent* event)
{
    if (event == nullptr)
        return;
    ScopedLock operations(operationsMutex);
    dataCollector.AddCameraStats(event->GetModelName(), event->GetSerialNumber(), event->IsWireless(),
        event->GetFps(), event->GetFrameWidth(), event->GetFrameHeight());
}

// Takes no operations lock, because it only queues the kind of change. The event names no device;
// the device thread finds out which saved devices are present.
void APICommandManager::OnCaptureDeviceConnected()
{
    captureDeviceManager.AddEvent(DeviceEventType::kAdded);
}

void APICommandManager::OnCaptureDeviceDisconnected()
{
    captureDeviceManager.AddEvent(DeviceEventType::kRemoved);
}
