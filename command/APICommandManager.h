// The service's hub: serves the command port, dispatches every command to its
// handler by the response rules, owns the managers, the event sender and the
// stream requests, and records the shutdown request that main polls. main owns
// the one instance. The managers reach it through the narrow interfaces it
// hands them when it makes them (UpwardCalls), the kill switch through
// RequestShutdownOfInstance.
#pragma once

#include "CaptureDevice/CaptureDeviceManager.h"
#include "camera/CameraManager.h"
#include "camera/ProxyManager.h"
#include "command/DataCollector.h"
#include "command/DeferredCommands.h"
#include "command/UpwardCalls.h"
#include "platform/Mutex.h"
#include "protobuf/QVXServiceAPI.h"
#include "scene/InputStreamManager.h"
#include "scene/SceneManager.h"
#include "scene/Streamer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class CameraEvent;
class Event;
class EventSender;
class FrameSourceModifier;
class ICaptureDevice;
class IFrameSource;
class IStreamedScene;
class InputStream;
class KillSwitch;
class MessagePort;
class Scene;
class StreamRequest;

class APICommandManager {
public:
    // `cameraTiming` paces the cameras and `proxyTiming` bounds the waits for
    // the proxy helper (tests make both short).
    explicit APICommandManager(CameraTiming cameraTiming = {}, const Proxy::Timing& proxyTiming = {});
    APICommandManager(const APICommandManager&) = delete;
    APICommandManager& operator=(const APICommandManager&) = delete;
    ~APICommandManager();

    // Null before construction and from the start of destruction.
    static APICommandManager* GetInstance();
    // Shutdown(true) on the instance, for the kill switch's thread; false when
    // there is no manager (then nothing is requested).
    static bool RequestShutdownOfInstance();

    void SetKillSwitch(KillSwitch* killSwitch);
    // Serves the command port on a thread of its own (replacing an earlier port).
    void Start();
    // Closes the command port.
    void Stop();

    // One request of the command port: every request gets a reply, now or,
    // for a command that waits for a proxy helper, once it is ready.
    std::vector<uint8_t> Callback(const uint8_t* data, size_t length) EXCLUDES(operationsMutex);

    // The event sender owns the event from now on.
    void PostEvent(std::unique_ptr<Event> event) EXCLUDES(eventSenderMutex);
    void StopAll(bool destroyStreamRequests, bool destroyCameras) REQUIRES(operationsMutex);
    // Records the request; with a camera stuck in a download the process is
    // killed at once instead, as an orderly teardown would wait on it.
    void Shutdown(bool request);
    bool IsShutdownRequested() const { return shutdownRequested; }

    CameraManager& GetCameraManager() { return cameraManager; }
    SceneManager& GetSceneManager() { return sceneManager; }

    // Event reactions (EventReactions.cpp), run from CameraEvent::Send on the
    // event sender's thread; each takes the operations lock itself, except
    // DestroyWifiCameraProxy, which the CameraManager calls with it held.
    // `generation` is the one the event was made in: a reaction to an event
    // made before a StopAll or a change of headless mode does nothing.
    // False: the connection is refused (more than four cameras stream).
    bool HandleCameraConnected(uint64_t generation) EXCLUDES(operationsMutex);
    // True when the camera was taken out of scene 0.
    bool HandleCameraDisconnected(const std::string& modelName, const std::string& serialNumber,
        uint64_t generation) EXCLUDES(operationsMutex);
    void HandleWifiCameraConnected(uint64_t generation) EXCLUDES(operationsMutex);
    void HandleWifiCameraDisconnected(uint64_t generation) EXCLUDES(operationsMutex);
    // True when the camera was placed in scene 0.
    bool AddCameraToDefaultScene(const std::string& modelName, const std::string& serialNumber, bool wireless,
        uint64_t generation) EXCLUDES(operationsMutex);
    void AddCameraStats(const CameraEvent* event) EXCLUDES(operationsMutex);
    // What a camera event records when it is made.
    uint64_t CurrentEventGeneration() const { return eventGeneration; }
    bool IsEventGenerationCurrent(uint64_t generation) const { return generation == eventGeneration; }
    void DestroyWifiCameraProxy() REQUIRES(operationsMutex);
    // A capture device came or went: the capture-device manager's thread
    // follows it up. Called on the main run loop; they return at once.
    void OnCaptureDeviceConnected();
    void OnCaptureDeviceDisconnected();

    // Scenes: what the scene files ask of the command manager (SceneCommands.cpp).
    // Put one saved source back into a scene while its file loads; each logs
    // what it refuses.
    void AddSavedCameraToScene(Scene* scene, const std::string& modelName, const std::string& serialNumber,
        const qvxapi::APIFrameModifier& apiModifier);
    void AddCaptureDeviceToScene(
        Scene* scene, const std::string& deviceId, const qvxapi::APIFrameModifier& apiModifier);
    void AddSavedInputStreamToScene(Scene* scene, int32_t id, const qvxapi::APIFrameModifier& apiModifier);
    // Every stream request attached to scene `sceneId` lets go of it; the
    // stream-request list's lock comes before any scene lock. Called by
    // SceneManager::DestroyScene.
    void DetachStreamRequestsFromScene(int32_t sceneId) EXCLUDES(streamRequestMutex);

    // Stream requests find their scenes in the scene manager; a lookup given
    // here answers instead (tests attach requests to scenes of their own).
    using SceneLookup = std::function<IStreamedScene*(int32_t sceneId)>;
    void SetSceneLookup(SceneLookup lookup) EXCLUDES(operationsMutex);
    // Stream requests created from now on pass on `clock` (tests count their
    // seconds on a clock of their own).
    void SetStreamRequestClock(Streamer::PassClock clock) EXCLUDES(operationsMutex);

    // The held capture devices, for tests that open and stream them in-process.
    CaptureDeviceManager& GetCaptureDeviceManager() { return captureDeviceManager; }

private:
    using Handler = void (APICommandManager::*)(qvxapi::APICommand& command, qvxapi::APIResponse& response);
    using HandlerTable = std::unordered_map<int, Handler>;
    // Command type to handler; a type without an entry is not handled here.
    // Each family's file adds its own rows (Add*Commands).
    static const HandlerTable& DispatchTable();
    static bool AllowedWhileHeadless(int type);

    // False when the handler left the reply for later (AnswerLater).
    bool Dispatch(qvxapi::APICommand& command, qvxapi::APIResponse& response) EXCLUDES(operationsMutex);
    // Runs `step`; what it throws leaves ERROR in `response`, logged.
    static void RunGuarded(qvxapi::APIResponse& response, const std::function<void()>& step);
    // The reply bytes of a whole response, as the command port sends them.
    static std::vector<uint8_t> Answered(qvxapi::APIResponse& response);
    // Inside a handler run by the command port: the rest of `command` runs on
    // the deferred commands' thread and answers there. False elsewhere (a
    // caller without a port, a reaction), where the handler goes on itself.
    bool AnswerLater(const qvxapi::APICommand& command) REQUIRES(operationsMutex);
    void RunDeferred(DeferredCommands::Deferred& deferred) EXCLUDES(operationsMutex);

    // Service and global settings commands (ServiceCommands.cpp).
    static void AddServiceCommands(HandlerTable& table);
    void GetGlobalSettings(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetGlobalSettings(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void LogMessage(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void ServiceShutdown(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void ServiceLoad(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    // ERROR when a save failed, or a saved file could not be removed.
    void SaveAll(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void ClearAllSaves(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void TestAvailabilitySwitch(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void EnableGazeCorrectionAvailability(bool enable) REQUIRES(operationsMutex);
    void EnableBackgroundBlurAvailability(bool enable) REQUIRES(operationsMutex);
    void EnableCameraSettingsAvailability(bool enable) REQUIRES(operationsMutex);

    // Usage statistics commands (StatsCommands.cpp).
    static void AddStatsCommands(HandlerTable& table);
    void GetStats(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void ClearStats(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);

    // Headless mode (HeadlessCommands.cpp).
    static void AddHeadlessCommands(HandlerTable& table);
    void DisableHeadlessModeCommand(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void EnableHeadlessMode() REQUIRES(operationsMutex);
    // ERROR when a load of the saved data failed; headless mode ends all the same.
    void DisableHeadlessMode(qvxapi::APIResponse& response, bool armKillSwitch) REQUIRES(operationsMutex);
    void StartDefaultScene() REQUIRES(operationsMutex);
    // Every load runs; ERROR when one failed, and then nothing is dropped.
    void LoadSavedData(qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    // Drops the held sources that no scene shows.
    void RemoveUnusedSources() REQUIRES(operationsMutex);
    // Scene 0 exists and composes; one camera streams into it.
    bool PrepareHeadlessDefaultScene() REQUIRES(operationsMutex);
    bool StartHeadlessCameraStream(bool wifi) REQUIRES(operationsMutex);
    // The camera the Wi-Fi proxy opens and starts by `deadline`, or null.
    Camera* OpenHeadlessWifiCamera(Proxy::Clock::time_point deadline) REQUIRES(operationsMutex);

    // Scene commands (SceneCommands.cpp). Like every handler they run with the
    // operations lock held; the camera reactions and headless mode call
    // AddCameraToScene and StartSceneStream with commands of their own.
    static void AddSceneCommands(HandlerTable& table);
    void GetSceneList(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void GetSceneDetails(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void CreateScene(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void DestroyScene(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void DestroyAllScenes(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void AddCameraToScene(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void RemoveCameraFromScene(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void AddInputStreamToScene(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void RemoveInputStreamFromScene(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StartSceneStream(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StopSceneStream(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StartScenePreview(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StopScenePreview(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetSceneAsMainPreview(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetSceneBrightness(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetSceneContrast(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetSceneSaturation(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetSceneHue(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SetScenePictureSettings(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetSceneName(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void EnableCropMode(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void RearrangeZorder(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void LoadScenes(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SaveScenes(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    // Appends the scene's APIScene to the reply's scenes.
    void GetApiScene(Scene* scene, qvxapi::APIResponse& response) REQUIRES(operationsMutex)
        EXCLUDES(streamRequestMutex);
    // Appends the entry of the source in slot z (with its placement) to the
    // reply's cameras or input_streams; nothing for an empty slot.
    static void AddSourceToResponse(Scene* scene, int32_t z, qvxapi::APIResponse* response);
    static void AppendSourceEntry(FrameSourceModifier& slot, int32_t z, qvxapi::APIResponse& response);
    // ValidateScene, and the scene entry's name and doubles within bounds;
    // a refusal answers ERROR_INVALID_COMMAND.
    static bool SceneCommandValid(const qvxapi::APICommand& command, qvxapi::APIResponse& response);
    // The scene that scenes[0] names, or null after "<handler>: unable to find
    // scene" and ERROR.
    Scene* FindCommandScene(const qvxapi::APICommand& command, qvxapi::APIResponse& response,
        const char* handler) REQUIRES(operationsMutex);
    // One operation of the scene manager on scenes[0]'s id (309 to 313).
    void RunSceneOperation(qvxapi::APICommand& command, qvxapi::APIResponse& response,
        const std::function<bool(uint32_t id)>& operation, const char* error) REQUIRES(operationsMutex);
    // One picture-settings request (314 to 318): the values of `kinds` within
    // their ranges and the scene there, then `request` with the values.
    void RequestPictureSettings(qvxapi::APICommand& command, qvxapi::APIResponse& response,
        const char* handler, std::initializer_list<PictureSettingType> kinds,
        const std::function<void(int32_t sceneId, const std::vector<int32_t>& values)>& request)
        REQUIRES(operationsMutex);
    struct RestoreTexts {
        const char* invalidScene;
        const char* notFound;
        const char* notAdded;
    };
    static void AddSavedSourceToScene(Scene* scene, IFrameSource* source,
        const qvxapi::APIFrameModifier& apiModifier, const RestoreTexts& texts);
    // The sources that scene commands name, looked up among the held ones
    // (null when not held), and the saves of their managers' files.
    IFrameSource* FindCamera(const std::string& modelName, const std::string& serialNumber);
    void SaveCamerasFile() REQUIRES(operationsMutex);
    ICaptureDevice* FindCaptureDevice(const std::string& deviceId);
    // Closes each of these capture devices that no scene holds any more.
    void CloseUnusedCaptureDevices(const std::vector<std::string>& deviceIds) REQUIRES(operationsMutex);

    // Scene source commands (SceneSourceCommands.cpp): edits of the source in
    // slot scenes[0].source_zorder. The camera reactions and headless mode
    // call SourceFitToWindow for scene 0 right after placing a camera there.
    static void AddSceneSourceCommands(HandlerTable& table);
    void SourceFillWindow(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SourceFitToWindow(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SourceOriginalSize(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SourceMove(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SourceCrop(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SourceRotateCW(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SourceRotateCCW(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SourceFlipH(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SourceFlipV(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SourceShow(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SourceHide(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SourceRemove(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SourceResize(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SourceUncrop(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    // The shared body of the edits: validation, the scene, `edit` on slot z,
    // the save, and with `reply` the source's new entry.
    void EditSceneSource(qvxapi::APICommand& command, qvxapi::APIResponse& response, const char* handler,
        const std::function<void(Scene& scene, uint32_t z, const qvxapi::APIScene& entry)>& edit, bool reply)
        REQUIRES(operationsMutex);

    // Input stream commands (InputStreamCommands.cpp).
    static void AddInputStreamCommands(HandlerTable& table);
    void GetInputStreamList(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void CreateInputStream(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void DestroyInputStream(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void DestroyAllInputStreamsCommand(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StartInputStream(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StopInputStream(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetInputStreamName(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetInputStreamDescription(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetInputStreamType(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void LoadInputStreams(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SaveInputStreams(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    // Every stream leaves every scene, then all are destroyed; their files stay.
    void DestroyAllInputStreams() REQUIRES(operationsMutex);
    // Takes `stream` out of every scene before it goes; with `saveScenes` the
    // scenes that held it are written, so no scene file names a stream that
    // is gone (a new stream of the same id would take its place on load).
    void RemoveInputStreamFromScenes(InputStream* stream, bool saveScenes) REQUIRES(operationsMutex);
    void SwitchInputStreamPort(qvxapi::APICommand& command, qvxapi::APIResponse& response, bool start)
        REQUIRES(operationsMutex);
    // The shared body of the setters: validation (with the bound of
    // `boundedText` when given), lookup, `edit` (which returns the info line's
    // text after the handler's name), the save of every stream file, the answer.
    void EditInputStream(qvxapi::APICommand& command, qvxapi::APIResponse& response, const char* handler,
        const std::string* boundedText, const std::function<std::string(InputStream&)>& edit)
        REQUIRES(operationsMutex);

    // The reactions' own steps (EventReactions.cpp). Whether a reaction to an
    // event made in `generation` goes ahead; a stale one is logged.
    bool IsReactionCurrent(uint64_t generation) REQUIRES(operationsMutex);
    // Events made until now become stale.
    void BeginEventGeneration() { ++eventGeneration; }
    bool RemoveCameraFromDefaultScene(const std::string& modelName, const std::string& serialNumber)
        REQUIRES(operationsMutex);
    // Places the held camera of that identity in scene 0 at z-order 31, fitted.
    bool PlaceCameraInDefaultScene(const std::string& modelName, const std::string& serialNumber,
        bool wireless) REQUIRES(operationsMutex);
    // Opens a session on the camera the Wi-Fi proxy offers and names it; false,
    // with its line, when there is none.
    bool OpenOfferedWifiCamera(std::string& model, std::string& serial, bool& alreadyHeld)
        REQUIRES(operationsMutex);
    // Starts a held Wi-Fi camera's stream as the settings application would.
    bool StartWifiCameraStream(const std::string& model, const std::string& serial) REQUIRES(operationsMutex);

    // Camera and capture-device commands (CameraCommands.cpp). A command names
    // its camera in cameras[0]; ValidateCamera decides whether that is a maker
    // camera (USB or through the Wi-Fi proxy) or a capture device.
    static void AddCameraCommands(HandlerTable& table);
    void GetAvailableCameras(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void GetActiveCameras(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void OpenCameraSession(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void CloseCameraSession(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void CloseAllCameraSessions(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void DestroyAllCamerasCommand(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StartCameraStreamCommand(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    // The reactions pass `checkDiscovered` false: they start held cameras.
    void StartCameraStream(qvxapi::APICommand& command, qvxapi::APIResponse& response, bool checkDiscovered)
        REQUIRES(operationsMutex);
    void StopCameraStream(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StartCameraPreview(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StopCameraPreview(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StartCameraRecording(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StopCameraRecording(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void PushToFocus(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void SyncTime(qvxapi::APICommand& command, qvxapi::APIResponse& response) REQUIRES(operationsMutex);
    void GetCameraSettings(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetCameraSettings(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void EnableGazeCorrection(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void EnableBackgroundBlur(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void CameraEventCommand(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void HandlePairingEvent(const qvxapi::APICommand& command) REQUIRES(operationsMutex);
    void LoadCamerasCommand(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SaveCamerasCommand(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    // Opens the camera the Wi-Fi proxy reaches; the camera when it was new
    // here, else null (`alreadyHeld` says whether one of its identity was held).
    Camera* OpenCameraSessionAny(qvxapi::APICommand& command, qvxapi::APIResponse& response,
        bool& alreadyHeld) REQUIRES(operationsMutex);
    // Creates the Wi-Fi camera proxy, forwards the open to it and holds the
    // camera its reply names; `handler` begins the error texts.
    Camera* OpenProxiedCamera(qvxapi::APICommand& command, qvxapi::APIResponse& response,
        const std::string& handler, bool& alreadyHeld) REQUIRES(operationsMutex);
    // The same for a client's open, on the deferred commands' thread: the
    // operations lock is let go while the helper starts and takes the open,
    // the proxy lock kept, so that no other helper of the slot starts then.
    void OpenProxiedCameraLater(DeferredCommands::Deferred& deferred, qvxapi::APIResponse& response)
        EXCLUDES(operationsMutex);
    // Holds the camera that `proxy`'s reply to an open names, or lets the
    // proxy go when it did not open one.
    Camera* AdoptProxiedCamera(Proxy* proxy, bool opened, qvxapi::APIResponse& response,
        const std::string& handler, bool& alreadyHeld) REQUIRES(operationsMutex);
    // The proxy streams, then previews into the camera's frame port; a frame
    // port whose name another server holds fails the start before either.
    void StartProxiedStream(Camera* camera, const qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    // Out of every scene first, then deleted; no file is rewritten.
    void DestroyAllCameras(bool cameras, bool captureDevices) REQUIRES(operationsMutex);
    // cameras[0] names a maker camera that is held.
    bool IsCameraDiscovered(const qvxapi::APICommand& command) REQUIRES(operationsMutex);
    // cameras[0] names a held camera whose proxy's last start found the frame
    // port's name held by another: it has not started.
    bool IsFramePortRefused(const qvxapi::APICommand& command) REQUIRES(operationsMutex);
    // Sends `command` to `portName` once, waiting no longer than a one-shot
    // notice may, so a stalled peer cannot hold the operations lock; true on SUCCESS.
    static bool SendNotice(const qvxapi::APICommand& command, const std::string& portName);
    // What the single-action handlers share (texts by handler).
    struct CameraActionTexts {
        const char* captureDevice;
        const char* notFound;
        const char* forward;
        const char* failure;
    };
    void RunCameraAction(qvxapi::APICommand& command, qvxapi::APIResponse& response,
        const CameraActionTexts& texts, bool (Camera::*action)()) REQUIRES(operationsMutex);
    // The maker camera of a validated command; a warning and ERROR when
    // cameras[0] is a capture device (`deviceText`) or not held (`notFoundText`).
    Camera* FindCommandCamera(const qvxapi::APICommand& command, qvxapi::APIResponse& response,
        const char* deviceText, const char* notFoundText) REQUIRES(operationsMutex);
    // Forwards the command to `camera`'s proxy under the proxy lock; the
    // proxy's reply is the answer. False (and `errorText` logged) on failure.
    bool ForwardToProxy(Camera* camera, const qvxapi::APICommand& command, qvxapi::APIResponse& response,
        const char* errorText) REQUIRES(operationsMutex);
    // Runs `act` on the held capture device named by cameras[0] under the
    // device lock; a warning and ERROR when there is none.
    bool WithCommandDevice(const qvxapi::APICommand& command, qvxapi::APIResponse& response,
        const char* notFoundText, const std::function<void(ICaptureDevice&)>& act) REQUIRES(operationsMutex);
    void DestroyDeviceUnlessShown(const std::string& id) REQUIRES(operationsMutex);
    void SwitchCameraFeature(qvxapi::APICommand& command, qvxapi::APIResponse& response, bool blur)
        REQUIRES(operationsMutex);

    // Stream requests (StreamRequestCommands.cpp). The list mutex is held only
    // to walk or change the list, never while a host is sent a notice; the
    // operations lock keeps a request found in it alive.
    static void AddStreamRequestCommands(HandlerTable& table);
    StreamRequest* GetStreamRequest(int32_t hostPid) REQUIRES(operationsMutex);
    // The list owns `request` from now on; one it refuses (32 requests, or its
    // host pid taken) comes back to the caller.
    std::unique_ptr<StreamRequest> AddStreamRequest(std::unique_ptr<StreamRequest> request)
        REQUIRES(operationsMutex) EXCLUDES(streamRequestMutex);
    // Every request with `hostPid`, or every request at all.
    void DestroyStreamRequest(int32_t hostPid, bool all) REQUIRES(operationsMutex)
        EXCLUDES(streamRequestMutex);
    void SetAllStreamRequestsToDefaultScene() REQUIRES(operationsMutex);
    void DetachAllStreamRequests() REQUIRES(operationsMutex);
    void NotifyStreamRequestsShuttingDown() REQUIRES(operationsMutex);
    void GetAllStreamRequests(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void GetAvailableStreamRequests(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void GetActiveStreamRequests(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void CreateStreamRequest(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void HandleDestroyStreamRequest(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void DestroyAllStreamRequests(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void SetStreamRequestScene(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void UnsetStreamRequestScene(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StartStreamRequestStream(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StartStreamRequestPreview(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StopStreamRequestPreview(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StreamRequestMute(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    void StreamRequestUnmute(qvxapi::APICommand& command, qvxapi::APIResponse& response)
        REQUIRES(operationsMutex);
    StreamRequest* FindStreamRequest(int32_t hostPid) REQUIRES(operationsMutex) EXCLUDES(streamRequestMutex);
    // Validates the pid, finds its request (GetStreamRequest when the lookup is
    // logged) and acts on it; a missing request is a warning of `handler`.
    void ActOnStreamRequest(qvxapi::APICommand& command, qvxapi::APIResponse& response, const char* handler,
        bool logLookup, const std::function<void(StreamRequest&)>& act) REQUIRES(operationsMutex);
    std::vector<StreamRequest*> StreamRequestsNow() REQUIRES(operationsMutex) EXCLUDES(streamRequestMutex);
    void ListStreamRequests(qvxapi::APIResponse& response, const std::function<bool(StreamRequest&)>& listed)
        REQUIRES(operationsMutex) EXCLUDES(streamRequestMutex);
    void PostStreamRequestEvent(int32_t eventType, int32_t hostPid, const std::string& description)
        REQUIRES(operationsMutex);
    IStreamedScene* GetStreamScene(int32_t sceneId) REQUIRES(operationsMutex);

    std::unique_ptr<MessagePort> commandPort;
    std::atomic<bool> shutdownRequested{false};
    // Set by a handler that left its reply for later, taken by Dispatch.
    bool answeredLater GUARDED_BY(operationsMutex) = false;
    // Begins anew with every StopAll and every change of headless mode.
    std::atomic<uint64_t> eventGeneration{1};
    // At most 32, one per host pid, in creation order.
    std::vector<std::unique_ptr<StreamRequest>> streamRequests GUARDED_BY(streamRequestMutex);
    Mutex streamRequestMutex;
    // Taken by the command thread for a whole handler and by the event thread
    // for a whole reaction (never while an event is sent to a peer), and by the
    // destructor around StopAll: the one lock that keeps a looked-up camera,
    // device, scene, stream request or proxy alive across several steps. Object
    // threads, SDK callbacks and the kill switch never take it. Not recursive.
    Mutex operationsMutex ACQUIRED_BEFORE(streamRequestMutex, eventSenderMutex);
    // So that a camera thread or SDK callback that posts while the manager
    // goes never meets a sender being destroyed.
    Mutex eventSenderMutex;
    // What the managers call upward: made before them and gone after them.
    UpwardCalls upwardCalls;
    // The managers, constructed in this order and destroyed after the event sender.
    CameraManager cameraManager;
    CaptureDeviceManager captureDeviceManager;
    SceneManager sceneManager;
    InputStreamManager inputStreamManager;
    ProxyManager proxyManager;
    std::unique_ptr<EventSender> eventSender GUARDED_BY(eventSenderMutex);
    KillSwitch* killSwitch = nullptr;
    SceneLookup sceneLookup GUARDED_BY(operationsMutex);
    Streamer::PassClock streamRequestClock GUARDED_BY(operationsMutex);
    DataCollector dataCollector;
    // Uses the managers: stopped in the destructor, and gone before them.
    DeferredCommands deferredCommands;
};
