// Entering and leaving headless mode, and the default scene that serves hosts
// while the settings application has not taken over.
#include "camera/CameraEvent.h"
#include "camera/Proxy.h"
#include "command/APICommandManager.h"
#include "core/GlobalSettings.h"
#include "core/KillSwitch.h"
#include "core/Logger.h"
#include "scene/StreamRequest.h"

#include <algorithm>
#include <chrono>
#include <unistd.h>
#include <vector>

using qvxapi::APICommand;
using qvxapi::APIResponse;

namespace {

// The looks for a first frame that still end by `deadline`, one at least.
int32_t FrameSizeLooksBefore(Proxy::Clock::time_point deadline)
{
    const int64_t leftMs
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Proxy::Clock::now()).count();
    return int32_t(
        std::clamp<int64_t>(leftMs / CameraTiming::kFrameSizeLookMs, 1, CameraTiming::kFrameSizeLooks));
}

} // namespace

void APICommandManager::DisableHeadlessModeCommand(APICommand& command, APIResponse& response)
{
    // Only the settings application's own form arms the kill switch.
    DisableHeadlessMode(response, command.command_type() == APICommand::SERVICE_DISABLE_HEADLESS_MODE);
}

void APICommandManager::EnableHeadlessMode()
{
    StopAll(true, true);
    GlobalSettings::SetHeadlessMode(true);
    BeginEventGeneration();
    Logger::Log("APICommandManager::EnableHeadlessMode: headless mode enabled", kLogInfo);
}

void APICommandManager::DisableHeadlessMode(APIResponse& response, bool armKillSwitch)
{
    // Always start from a stopped service.
    if (!GlobalSettings::IsHeadlessMode())
        EnableHeadlessMode();
    GlobalSettings::SetHeadlessMode(false);
    BeginEventGeneration();
    APIResponse loaded;
    LoadSavedData(loaded);
    const bool loadFailed = loaded.response_code() != APIResponse::SUCCESS;
    if (loadFailed)
        Logger::Log("APICommandManager::DisableHeadlessMode: error loading saved data", kLogError);
    if (armKillSwitch && killSwitch != nullptr)
        killSwitch->SetArmed(true);
    StartDefaultScene();
    SetAllStreamRequestsToDefaultScene();
    // Hosts that arrived while headless stream from now on, and are counted as any other start.
    for (StreamRequest* request : StreamRequestsNow()) {
        if (request->StartStream())
            dataCollector.StreamStarted();
    }
    Logger::Log("APICommandManager::DisableHeadlessMode: headless mode disabled", kLogInfo);
    response.set_response_code(loadFailed ? APIResponse::ERROR : APIResponse::SUCCESS);
}

void APICommandManager::StartDefaultScene()
{
    if (!sceneManager.HasScene(0))
        sceneManager.CreateScene(0);
    Scene* scene = sceneManager.GetScene(0);
    if (scene == nullptr) {
        Logger::Log("APICommandManager::DisableHeadlessMode: error starting default scene", kLogError);
        return;
    }
    scene->Start();
}

void APICommandManager::LoadSavedData(APIResponse& response)
{
    StopAll(false, false);
    // Every load runs: one bad file must not keep the others from loading.
    bool loaded = inputStreamManager.LoadInputStreams();
    loaded = cameraManager.LoadCameras() && loaded;
    loaded = captureDeviceManager.LoadDevices() && loaded;
    loaded = sceneManager.LoadScenes() && loaded;
    // What could be loaded stays and is opened below; nothing is dropped for
    // not being in a scene that failed to load.
    if (loaded)
        RemoveUnusedSources();
    // Once this command is answered, the event thread opens the USB cameras
    // that are there (putting a camera held since headless mode back into
    // scene 0), and then the paired Wi-Fi camera through its proxy.
    PostEvent(std::make_unique<CameraEvent>(&upwardCalls, CameraEventType::CameraConnected));
    PostEvent(std::make_unique<CameraEvent>(&upwardCalls, CameraEventType::WifiCameraConnected));
    // The device thread marks the saved devices that are absent and reopens those present.
    if (captureDeviceManager.GetDeviceCount() > 0) {
        captureDeviceManager.AddEvent(DeviceEventType::kRemoved);
        captureDeviceManager.AddEvent(DeviceEventType::kAdded);
    }
    response.set_response_code(loaded ? APIResponse::SUCCESS : APIResponse::ERROR);
}

void APICommandManager::RemoveUnusedSources()
{
    // Collected first: the lists must not change while they are walked.
    std::vector<Camera*> unusedCameras;
    for (Camera* camera : cameraManager.GetCameras()) {
        if (!sceneManager.IsSourceInAnyScene(camera))
            unusedCameras.push_back(camera);
    }
    cameraManager.RemoveUnusedCameras(unusedCameras);
    std::vector<std::string> unused;
    captureDeviceManager.ForEachDevice([&](ICaptureDevice& device) {
        if (!sceneManager.IsSourceInAnyScene(&device))
            unused.push_back(device.GetDeviceId());
    });
    for (const std::string& id : unused)
        captureDeviceManager.RemoveDevice(id);
}

bool APICommandManager::PrepareHeadlessDefaultScene()
{
    if (sceneManager.HasScene(0))
        return true;
    // A saved scene 0 may show input streams.
    DestroyAllInputStreams();
    if (!inputStreamManager.LoadInputStreams())
        Logger::Log("APICommandManager::PrepareHeadlessDefaultScene: input streams not loaded, going on",
            kLogWarning);
    if (!sceneManager.LoadDefaultScene() && !sceneManager.CreateScene(0))
        return false;
    APICommand start;
    start.set_command_type(APICommand::SCENE_START_STREAM);
    start.add_scenes()->set_id(0);
    APIResponse started;
    StartSceneStream(start, started);
    return started.response_code() == APIResponse::SUCCESS;
}

// Runs with the operations lock held from start to end (a host's create, or a
// camera reaction): no other run, unplug, stop or change of mode comes between
// its steps, and the cameras held here are only those this run opened.
bool APICommandManager::StartHeadlessCameraStream(bool wifi)
{
    if (!GlobalSettings::IsHeadlessMode() || !cameraManager.GetCameras().empty() || !sceneManager.HasScene(0))
        return true;
    // A host's create waits for this run: all of its waits end by one deadline.
    const Proxy::Clock::time_point deadline = Proxy::Clock::now() + proxyManager.Timing().headlessRun;
    const uint64_t generation = eventGeneration;
    if (!wifi) {
        CameraBusy::Scope busy = cameraManager.HoldApiBusy();
        cameraManager.AutoOpenCameras();
    }
    Camera* camera = cameraManager.GetCamera("", "");
    if (camera == nullptr)
        camera = OpenHeadlessWifiCamera(deadline);
    if (camera == nullptr)
        return true; // scene 0 shows its status image
    const std::string model = camera->GetModelName();
    const std::string serial = camera->GetSerialNumber();
    const bool wireless = camera->IsWireless();
    const bool sized = camera->WaitForFrameSize(FrameSizeLooksBefore(deadline));
    // Looked up again after the wait, and nothing is touched once the service
    // has moved on: what is held then is no longer this run's.
    if (!GlobalSettings::IsHeadlessMode() || generation != eventGeneration
        || cameraManager.GetCamera(model, serial) != camera)
        return true;
    if (!sized) {
        DestroyAllCameras(true, false);
        return true;
    }
    if (!PlaceCameraInDefaultScene(model, serial, wireless)) {
        DestroyAllCameras(true, false);
        return false;
    }
    return true;
}

Camera* APICommandManager::OpenHeadlessWifiCamera(Proxy::Clock::time_point deadline)
{
    // Without the helper program there is no proxy to wait for.
    if (access(Proxy::HelperPath().c_str(), X_OK) != 0)
        return nullptr;
    const Proxy::DeadlineScope forwarding(deadline);
    std::string model;
    std::string serial;
    bool alreadyHeld = false;
    if (!OpenOfferedWifiCamera(model, serial, alreadyHeld))
        return nullptr;
    // A camera that does not stream sends no first frame to wait for.
    if (!StartWifiCameraStream(model, serial)) {
        DestroyAllCameras(true, false);
        return nullptr;
    }
    return cameraManager.GetCamera(model, serial);
}

void APICommandManager::AddHeadlessCommands(HandlerTable& table)
{
    using M = APICommandManager;
    table.insert({
        {APICommand::SERVICE_DISABLE_HEADLESS_MODE, &M::DisableHeadlessModeCommand},
        {APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING, &M::DisableHeadlessModeCommand},
    });
}
