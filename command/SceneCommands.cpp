// Scene commands and what they share with the scene source commands and the
// scene files: the APIScene of a scene, the reply entry of a placed source, and
// the restoring of saved sources.
#include "command/APICommandManager.h"
#include "command/Validation.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "scene/ApiFrameModifier.h"
#include "scene/FrameSourceModifier.h"
#include "scene/Scene.h"
#include "scene/SceneSourceInfo.h"
#include "scene/StreamRequest.h"

#include <algorithm>
#include <cmath>
#include <list>

using KETA::AllFinite;
using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxapi::APIFrameModifier;
using qvxapi::APIInputStream;
using qvxapi::APIResponse;
using qvxapi::APIScene;

namespace {

// A z-order list longer than a scene's slots is refused before anything reads it.
constexpr int kMaxZorderValues = Scene::kSlotCount;

// Carries out the scene commands in a steady order: validate, find the scene and the source,
// change the scene, write the files concerned, describe the result. A step that fails fills in the
// response itself and the handler just returns, so later steps can rely on earlier ones. Simple
// scene operations share RunSceneOperation, picture settings share RequestPictureSettings, and
// sources restored from files share AddSavedSourceToScene. Restoring only logs its failures, as
// there is no command to answer. Refuse marks a command as malformed and returns false, so that a
// check can return its result directly.
bool Refuse(APIResponse& response, const std::string& text)
{
    Logger::Log(text, kLogError);
    response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
    return false;
}

// For a well-formed command that names something not held: the answer is ERROR, not
// ERROR_INVALID_COMMAND, and the log level is lower than in Refuse. Handlers that return nothing
// ignore the result.
bool Warn(APIResponse& response, const std::string& text)
{
    Logger::Log(text, kLogWarning);
    response.set_response_code(APIResponse::ERROR);
    return false;
}

// The placement a peer sends with a source to add: its target corners must be numbers.
bool PlacementValid(const APIFrameModifier& modifier, APIResponse& response, const char* handler)
{
    const auto& layout = modifier.layout();
    // NaN makes every ordered comparison false, so a later range test could let it through; it is
    // stopped here, before the placement is used.
    if (AllFinite({layout.x0(), layout.y0(), layout.x1(), layout.y1()}))
        return true;
    return Refuse(response, std::string(handler) + ": placement values must be finite");
}

// Only the exact pairs have a value of their own: 1280x720 gives W1280_H720, 1280x719 gives
// CUSTOM, and 0x720 gives SIZE_UNSPECIFIED, because both sides must be at least 1 for CUSTOM.
APIScene::Size SizeOf(int32_t width, int32_t height)
{
    if (width == 640 && height == 360)
        return APIScene::W640_H360;
    if (width == 1280 && height == 720)
        return APIScene::W1280_H720;
    if (width == 1920 && height == 1080)
        return APIScene::W1920_H1080;
    return width >= 1 && height >= 1 ? APIScene::CUSTOM : APIScene::SIZE_UNSPECIFIED;
}

// There is no custom value as there is for sizes: a rate of 25 is reported as FPS_UNSPECIFIED.
APIScene::Fps FpsOf(int32_t fps)
{
    if (fps == 30)
        return APIScene::FPS_30;
    if (fps == 60)
        return APIScene::FPS_60;
    return APIScene::FPS_UNSPECIFIED;
}

// A picture setting as a command carries it: its name in the log, its value
// in the scene entry and its range (-limit .. limit).
struct PictureKind {
    const char* name;
    // A pointer to the getter, so that one loop can read any of the settings from the entry.
    int32_t (APIScene::*value)() const;
    // Both ends are allowed: with 100, the values -100 and 100 pass and 101 does not.
    int32_t limit;
};

// Hue leaves the switch and uses the last return, so every path returns a kind, even for a value
// outside the enumeration.
PictureKind KindOf(PictureSettingType type)
{
    switch (type) {
    case PictureSettingType::Brightness:
        return {"brightness", &APIScene::brightness, 100};
    case PictureSettingType::Contrast:
        return {"contrast", &APIScene::contrast, 100};
    case PictureSettingType::Saturation:
        return {"saturation", &APIScene::saturation, 100};
    case PictureSettingType::Hue:
        break;
    }
    return {"hue", &APIScene::hue, 180};
}

} // namespace

// Returns nothing: a source that cannot be restored is logged, and the caller can go on with the
// next one. The scene is tested before the source, so with both missing only the scene is
// reported. `texts` lets each kind of source log under its own name.
void APICommandManager::AddSavedSourceToScene(
    Scene* scene, IFrameSource* source, const APIFrameModifier& apiModifier, const RestoreTexts& texts)
{
    if (scene == nullptr) {
        Logger::Log(texts.invalidScene, kLogError);
        return;
    }
    if (source == nullptr) {
        Logger::Log(texts.notFound, kLogError);
        return;
    }
    // Owned here and freed on return; the scene gets a plain pointer to it.
    const std::unique_ptr<FrameModifier> modifier = GetFrameModifier(&apiModifier);
    // A source is hidden only if the file says so. Without the field, !has_show() is true and the
    // source is visible; with show set to false both sides are false and it is hidden. Reading
    // show() alone could not tell a missing field from a false one.
    const bool visible = !apiModifier.has_show() || apiModifier.show();
    if (!scene->AddSource(source, modifier.get(), visible))
        Logger::Log(texts.notAdded, kLogError);
}

void APICommandManager::AddSavedCameraToScene(Scene* scene, const std::string& modelName,
    const std::string& serialNumber, const APIFrameModifier& apiModifier)
{
    // No camera is looked up without a scene. The null passed instead is never reported as a
    // missing camera, because the shared method stops at the missing scene first.
    AddSavedSourceToScene(scene, scene == nullptr ? nullptr : FindCamera(modelName, serialNumber),
        apiModifier,
        {"AddCameraToScene: invalid scene", "AddCameraToScene: unable to find camera",
            "AddCameraToScene: unable to add camera to scene"});
}

void APICommandManager::AddCaptureDeviceToScene(
    Scene* scene, const std::string& deviceId, const APIFrameModifier& apiModifier)
{
    // Follows the same order as for cameras, but a capture device is found by its id alone.
    AddSavedSourceToScene(scene, scene == nullptr ? nullptr : FindCaptureDevice(deviceId), apiModifier,
        {"AddCaptureDeviceToScene: invalid scene", "AddCaptureDeviceToScene: unable to find capture device",
            "AddCaptureDeviceToScene: unable to add capture device to scene"});
}

void APICommandManager::AddSavedInputStreamToScene(
    Scene* scene, int32_t id, const APIFrameModifier& apiModifier)
{
    // The saved id is signed and the manager's is not, hence the cast.
    AddSavedSourceToScene(scene,
        scene == nullptr ? nullptr : inputStreamManager.GetInputStream(static_cast<uint32_t>(id)),
        apiModifier,
        {"AddInputStreamToScene: invalid scene", "AddInputStreamToScene: unable to find input stream",
            "AddInputStreamToScene: unable to add input stream to scene"});
}

// The held sources. Handlers and reactions hold the operations lock, and only
// they delete held sources: a source found here outlives the command.

IFrameSource* APICommandManager::FindCamera(const std::string& modelName, const std::string& serialNumber)
{
    return cameraManager.GetCamera(modelName, serialNumber);
}

void APICommandManager::SaveCamerasFile()
{
    cameraManager.SaveCameras();
}

// Stays null if the lambda is not run. The pointer leaves WithDevice and so is no longer covered
// by the device lock: it serves to add, find or remove the device in a scene, while session
// operations go through WithDevice again.
ICaptureDevice* APICommandManager::FindCaptureDevice(const std::string& deviceId)
{
    ICaptureDevice* device = nullptr;
    captureDeviceManager.WithDevice(deviceId, [&](ICaptureDevice& held) { device = &held; });
    return device;
}

// Call this after the devices have left the scene in question; before that they would still count
// as used and stay open.
void APICommandManager::CloseUnusedCaptureDevices(const std::vector<std::string>& deviceIds)
{
    // Looked at and closed under one hold of the device lock, which session
    // operations on a held device need anyway.
    for (const std::string& id : deviceIds) {
        captureDeviceManager.WithDevice(id, [this](ICaptureDevice& held) {
            // Asks about all scenes: a device shown in scenes 1 and 2 keeps its session when scene
            // 1 is destroyed, and loses it when scene 2 goes as well.
            if (!sceneManager.IsSourceInAnyScene(&held))
                held.CloseSession();
        });
    }
}

// What the handlers share.

bool APICommandManager::SceneCommandValid(const APICommand& command, APIResponse& response)
{
    // Comes first, because the checks below read the first scene entry. On false the response is
    // already filled in and the handler has only to return.
    if (!ValidateScene(&command)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return false;
    }
    const APIScene& entry = command.scenes(0);
    if (entry.name().size() > kMaxPeerTextBytes)
        return Refuse(response, "ValidateScene: scene name too long");
    // These values are checked for every scene command, whether or not it uses them, so no handler
    // has to test for NaN or infinity itself.
    if (!AllFinite(
            {entry.source_move_x(), entry.source_move_y(), entry.source_crop_x0(), entry.source_crop_y0(),
                entry.source_crop_x1(), entry.source_crop_y1(), entry.source_resize_delta()}))
        return Refuse(response, "ValidateScene: scene values must be finite");
    // Bounding the count here lets RearrangeZorder copy and log the list without a limit of its
    // own. A list as long as the number of slots still passes.
    if (entry.rearranged_zorder_size() > kMaxZorderValues)
        return Refuse(response,
            "ValidateScene: too many z-order values (" + std::to_string(entry.rearranged_zorder_size())
                + ")");
    return true;
}

// Needs a command that SceneCommandValid has passed, as it reads the first entry unchecked. When
// it returns null the response already holds the error.
Scene* APICommandManager::FindCommandScene(
    const APICommand& command, APIResponse& response, const char* handler)
{
    Scene* scene = sceneManager.GetScene(static_cast<uint32_t>(command.scenes(0).id()));
    if (scene == nullptr)
        Warn(response, std::string(handler) + ": unable to find scene");
    return scene;
}

// Appends one entry without its sources and sets no response code; both are left to the caller. A
// null scene adds nothing.
void APICommandManager::GetApiScene(Scene* scene, APIResponse& response)
{
    if (scene == nullptr)
        return;
    APIScene* entry = response.add_scenes();
    entry->set_id(scene->GetSceneId());
    entry->set_name(scene->GetName());
    const APIScene::Size size = SizeOf(scene->GetWidth(), scene->GetHeight());
    entry->set_size(size);
    // The numbers are sent only for a custom size, since the other values already say them:
    // 800x600 is sent as CUSTOM with 800 and 600.
    if (size == APIScene::CUSTOM) {
        entry->set_custom_width(scene->GetWidth());
        entry->set_custom_height(scene->GetHeight());
    }
    // The rate is the global stream rate, so all scenes report the same one.
    entry->set_fps(FpsOf(GlobalSettings::GetStreamFps()));
    entry->set_brightness(scene->GetBrightness());
    entry->set_contrast(scene->GetContrast());
    entry->set_saturation(scene->GetSaturation());
    entry->set_hue(scene->GetHue());
    entry->set_enable_crop_mode(scene->IsCropModeEnabled());
    entry->set_is_idle(scene->IsIdle());
    entry->set_is_main_preview(scene->IsMainPreview());
    const std::string id = scene->GetId();
    // Taken only now, so that the scene is read without it, and held while the requests are
    // walked, so that none can be removed during the search.
    ScopedLock lock(streamRequestMutex);
    // A scene is active when at least one stream request shows it. Detached requests have no
    // scene, so the null test must come before the comparison. Without a match the field is left
    // unset.
    if (std::any_of(streamRequests.begin(), streamRequests.end(), [&id](const auto& request) {
            return request->GetScene() != nullptr && request->GetScene()->GetId() == id;
        }))
        entry->set_active(true);
}

// The kind of source decides the list of the reply it goes into: cameras and capture devices share
// one, input streams have their own. An empty slot or an unknown kind adds nothing. `z` is passed
// in because the entry's frame modifier is to carry it.
void APICommandManager::AppendSourceEntry(FrameSourceModifier& slot, int32_t z, APIResponse& response)
{
    IFrameSource* source = slot.GetSource();
    if (source == nullptr)
        return;
    switch (static_cast<FrameSourceType>(source->GetSourceType())) {
    case FrameSourceType::Camera: {
        APICamera* camera = response.add_cameras();
        camera->set_model_name(SceneSourceInfo::CameraModelName(source));
        camera->set_serial_number(SceneSourceInfo::CameraSerialNumber(source));
        *camera->mutable_frame_modifier() = GetApiFrameModifier(&slot, z);
        return;
    }
    case FrameSourceType::CaptureDevice: {
        // A client tells a capture device by its two names being equal.
        APICamera* camera = response.add_cameras();
        // The id goes into both name fields. AddCameraToScene finds a device by the model name, so
        // a client can send back what it got here, with the connection type set.
        const std::string deviceId = SceneSourceInfo::CaptureDeviceId(source);
        camera->set_model_name(deviceId);
        camera->set_serial_number(deviceId);
        *camera->mutable_frame_modifier() = GetApiFrameModifier(&slot, z);
        return;
    }
    case FrameSourceType::InputStream: {
        APIInputStream* stream = response.add_input_streams();
        stream->set_id(SceneSourceInfo::InputStreamId(source));
        *stream->mutable_frame_modifier() = GetApiFrameModifier(&slot, z);
        return;
    }
    default:
        return;
    }
}

void APICommandManager::AddSourceToResponse(Scene* scene, int32_t z, APIResponse* response)
{
    if (scene == nullptr || response == nullptr || scene->GetLayout(static_cast<uint32_t>(z)) == nullptr)
        return;
    // Read with the slots held still: the event thread may edit scene 0.
    scene->VisitSources([&](uint32_t at, FrameSourceModifier& slot) {
        // The visit passes over all slots to reach a single one, because it is the visit that
        // holds them still. If the slot has been emptied since the test above, no entry is added.
        if (at == static_cast<uint32_t>(z))
            AppendSourceEntry(slot, z, *response);
    });
}

// The handlers.

void APICommandManager::GetSceneList(APICommand&, APIResponse& response)
{
    // Gives the scenes without their sources; those come with GetSceneDetails. No scenes at all is
    // still a success.
    std::list<Scene*> scenes;
    sceneManager.GetScenes(&scenes);
    for (Scene* scene : scenes)
        GetApiScene(scene, response);
    response.set_response_code(APIResponse::SUCCESS);
}

// Builds the reply in three parts: the scene itself, one entry for each filled slot, and the
// stream requests that show the scene.
void APICommandManager::GetSceneDetails(APICommand& command, APIResponse& response)
{
    if (!SceneCommandValid(command, response))
        return;
    Scene* scene = FindCommandScene(command, response, "GetSceneDetails");
    if (scene == nullptr)
        return;
    GetApiScene(scene, response);
    scene->VisitSources([&response](uint32_t z, FrameSourceModifier& slot) {
        AppendSourceEntry(slot, static_cast<int32_t>(z), response);
    });
    const std::string id = scene->GetId();
    // The filter compares GetId, not the number that commands use for a scene. It skips detached
    // requests, whose scene is null.
    ListStreamRequests(response, [&id](StreamRequest& request) {
        return request.GetScene() != nullptr && request.GetScene()->GetId() == id;
    });
    response.set_response_code(APIResponse::SUCCESS);
}

// ERROR has two meanings here: no scene was made, or it was made but could not be written. Only
// the log tells them apart.
void APICommandManager::CreateScene(APICommand& command, APIResponse& response)
{
    if (!SceneCommandValid(command, response))
        return;
    const int32_t id = command.scenes(0).id();
    if (!sceneManager.CreateScene(static_cast<uint32_t>(id))) {
        Logger::Log("CreateScene: unable to create scene", kLogError);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    // The new scene stays, saved or not.
    if (!sceneManager.SaveScene(id)) {
        Logger::Log("CreateScene: unable to save scene", kLogError);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::DestroyScene(APICommand& command, APIResponse& response)
{
    if (!SceneCommandValid(command, response))
        return;
    Scene* scene = FindCommandScene(command, response, "DestroyScene");
    if (scene == nullptr)
        return;
    // Copied now, because the scene is gone when the later steps need its number.
    const int32_t id = scene->GetSceneId();
    // Only the devices this scene showed may lose their session: a device that
    // no scene held before is open for a reason of its own (a preview).
    std::vector<std::string> devices;
    scene->VisitSources([&devices](uint32_t, FrameSourceModifier& slot) {
        const std::string deviceId = SceneSourceInfo::CaptureDeviceId(slot.GetSource());
        // Sources other than capture devices are left out by their empty id. Ids are kept and not
        // pointers, so each device is looked up afresh when it is to be closed.
        if (!deviceId.empty())
            devices.push_back(deviceId);
    });
    // The scene manager lets the scene's stream requests go first.
    sceneManager.DestroyScene(static_cast<uint32_t>(id));
    sceneManager.DeleteScene(id);
    // Has to follow the destruction: while the scene exists, its devices are still found in a
    // scene and none would be closed.
    CloseUnusedCaptureDevices(devices);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::DestroyAllScenes(APICommand&, APIResponse& response)
{
    // The scene files stay, and no device is closed.
    DetachAllStreamRequests();
    // The requests are detached before this, because a request points to its scene and GetApiScene
    // follows that pointer.
    sceneManager.DestroyAllScenes();
    response.set_response_code(APIResponse::SUCCESS);
}

// Serves cameras and capture devices alike, told apart by the connection type. The camera
// reactions call it too, with a command of their own and the operations lock held. Nothing is
// changed until the command, the scene and the source have all been found good.
void APICommandManager::AddCameraToScene(APICommand& command, APIResponse& response)
{
    if (!ValidateCamera(&command)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    if (!SceneCommandValid(command, response))
        return;
    const APICamera& entry = command.cameras(0);
    if (!PlacementValid(entry.frame_modifier(), response, "AddCameraToScene"))
        return;
    Scene* scene = FindCommandScene(command, response, "AddCameraToScene");
    if (scene == nullptr)
        return;
    const bool device = entry.connection_type() == APICamera::CAPTURE_DEVICE;
    // For a capture device the model name is the device id and the serial number is not used. A
    // camera needs both.
    IFrameSource* source = device ? FindCaptureDevice(entry.model_name())
                                  : FindCamera(entry.model_name(), entry.serial_number());
    if (source == nullptr) {
        Warn(response,
            device ? "AddCameraToScene: unable to find capture device"
                   : "AddCameraToScene: unable to find camera");
        return;
    }
    const std::unique_ptr<FrameModifier> modifier = GetFrameModifier(&entry.frame_modifier());
    // The source is added visible whatever the command's show field says; only restored sources
    // follow that field.
    if (!scene->AddSource(source, modifier.get(), true)) {
        Logger::Log(device ? "AddCameraToScene: unable to add capture device to scene"
                           : "AddCameraToScene: unable to add camera to scene",
            kLogError);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    // The default scene's maker cameras are found again by the camera reactions.
    const int32_t id = scene->GetSceneId();
    // What is written depends on the source and the scene. A capture device is saved with its
    // scene, scene 0 included. A camera added to scene 3 saves the camera file and scene 3; a
    // camera added to scene 0 saves nothing, so it is not in the files at the next load.
    if (device) {
        captureDeviceManager.SaveDevices();
        sceneManager.SaveScene(id);
    } else if (id != 0) {
        SaveCamerasFile();
        sceneManager.SaveScene(id);
    }
    // Reads the slot back from the scene, so the client gets the placement as it is held now and
    // not an echo of its command.
    AddSourceToResponse(scene, modifier->GetZorder(), &response);
    response.set_response_code(APIResponse::SUCCESS);
}

// Removes by source and not by slot, so the command needs no z-order. A source that is held but
// not shown in this scene is no error: the scene is saved and the answer is a success.
void APICommandManager::RemoveCameraFromScene(APICommand& command, APIResponse& response)
{
    if (!ValidateCamera(&command)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    if (!SceneCommandValid(command, response))
        return;
    Scene* scene = FindCommandScene(command, response, "RemoveCameraFromScene");
    if (scene == nullptr)
        return;
    const APICamera& entry = command.cameras(0);
    if (entry.connection_type() == APICamera::CAPTURE_DEVICE) {
        ICaptureDevice* device = FindCaptureDevice(entry.model_name());
        if (device == nullptr) {
            Warn(response, "RemoveCameraFromScene: unable to find capture device");
            return;
        }
        // Must be read before the removal, after which the scene has the device no more and its
        // session would never be closed.
        const bool held = scene->HasSource(device);
        scene->RemoveMatchingSources(device, 0);
        sceneManager.SaveScene(scene->GetSceneId());
        // A device this scene did not show keeps its session.
        if (held)
            CloseUnusedCaptureDevices({entry.model_name()});
        response.set_response_code(APIResponse::SUCCESS);
        return;
    }
    IFrameSource* camera = FindCamera(entry.model_name(), entry.serial_number());
    if (camera == nullptr) {
        Warn(response, "RemoveCameraFromScene: unable to find camera");
        return;
    }
    // The camera's session stays open.
    scene->RemoveMatchingSources(camera, 0);
    // Written for scene 0 as well, unlike when a camera is added.
    sceneManager.SaveScene(scene->GetSceneId());
    response.set_response_code(APIResponse::SUCCESS);
}

// Takes the same steps as AddCameraToScene, with two differences: the stream is found by its
// number, and both files are written for scene 0 too.
void APICommandManager::AddInputStreamToScene(APICommand& command, APIResponse& response)
{
    if (!ValidateInputStream(&command)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    if (!SceneCommandValid(command, response))
        return;
    const APIInputStream& entry = command.input_streams(0);
    if (!PlacementValid(entry.frame_modifier(), response, "AddInputStreamToScene"))
        return;
    Scene* scene = FindCommandScene(command, response, "AddInputStreamToScene");
    if (scene == nullptr)
        return;
    IFrameSource* stream = inputStreamManager.GetInputStream(static_cast<uint32_t>(entry.id()));
    if (stream == nullptr) {
        Warn(response, "AddInputStreamToScene: unable to find input stream");
        return;
    }
    const std::unique_ptr<FrameModifier> modifier = GetFrameModifier(&entry.frame_modifier());
    if (!scene->AddSource(stream, modifier.get(), true)) {
        Logger::Log("AddInputStreamToScene: unable to add input stream to scene", kLogError);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    // The scene refers to the stream by its id only, so the stream has to be in its own file as
    // well for the saved scene to find it again.
    inputStreamManager.SaveInputStreams();
    sceneManager.SaveScene(scene->GetSceneId());
    AddSourceToResponse(scene, modifier->GetZorder(), &response);
    response.set_response_code(APIResponse::SUCCESS);
}

// The stream itself stays held and keeps its place in other scenes; DestroyInputStream is the
// command that ends it.
void APICommandManager::RemoveInputStreamFromScene(APICommand& command, APIResponse& response)
{
    if (!ValidateInputStream(&command)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    if (!SceneCommandValid(command, response))
        return;
    Scene* scene = FindCommandScene(command, response, "RemoveInputStreamFromScene");
    if (scene == nullptr)
        return;
    IFrameSource* stream
        = inputStreamManager.GetInputStream(static_cast<uint32_t>(command.input_streams(0).id()));
    if (stream == nullptr) {
        Warn(response, "RemoveInputStreamFromScene: unable to find input stream");
        return;
    }
    scene->RemoveMatchingSources(stream, 0);
    sceneManager.SaveScene(scene->GetSceneId());
    response.set_response_code(APIResponse::SUCCESS);
}

// Validates, passes the scene's number to `operation` and turns its bool into the answer. No scene
// is looked up here, so `error` is logged for a missing scene as well as for one that could not be
// switched. The headless default scene is started through this path too, with a command built by
// the service.
void APICommandManager::RunSceneOperation(APICommand& command, APIResponse& response,
    const std::function<bool(uint32_t id)>& operation, const char* error)
{
    if (!SceneCommandValid(command, response))
        return;
    // The scene manager warns of a missing scene itself.
    if (!operation(static_cast<uint32_t>(command.scenes(0).id()))) {
        Logger::Log(error, kLogError);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::StartSceneStream(APICommand& command, APIResponse& response)
{
    RunSceneOperation(
        command, response, [this](uint32_t id) { return sceneManager.StartScene(id); },
        "StartSceneStream: unable to start scene");
}

void APICommandManager::StopSceneStream(APICommand& command, APIResponse& response)
{
    RunSceneOperation(
        command, response, [this](uint32_t id) { return sceneManager.StopScene(id); },
        "StopSceneStream: unable to stop scene");
}

void APICommandManager::StartScenePreview(APICommand& command, APIResponse& response)
{
    RunSceneOperation(
        command, response, [this](uint32_t id) { return sceneManager.StartScenePreview(id); },
        "StartScenePreview: unable to start scene preview");
}

void APICommandManager::StopScenePreview(APICommand& command, APIResponse& response)
{
    RunSceneOperation(
        command, response, [this](uint32_t id) { return sceneManager.StopScenePreview(id); },
        "StopScenePreview: unable to stop scene preview");
}

void APICommandManager::SetSceneAsMainPreview(APICommand& command, APIResponse& response)
{
    // Read before the command is validated, so the entry may be missing and the size is tested
    // first. The false used then is only a placeholder, as the validation in RunSceneOperation
    // comes before any use of it.
    const bool on = command.scenes_size() > 0 && command.scenes(0).is_main_preview();
    RunSceneOperation(
        command, response, [this, on](uint32_t id) { return sceneManager.SetSceneAsMainPreview(id, on); },
        "SetSceneAsMainPreview: unable to set scene as main preview");
}

// Checks all values before it passes on any: with brightness 20 and hue 200 the command is refused
// and the brightness stays as it was. `values` has one element for each of `kinds`, in the same
// order, and `request` relies on that. `request` runs once at most, and only for a scene that
// exists.
void APICommandManager::RequestPictureSettings(APICommand& command, APIResponse& response,
    const char* handler, std::initializer_list<PictureSettingType> kinds,
    const std::function<void(int32_t sceneId, const std::vector<int32_t>& values)>& request)
{
    if (!SceneCommandValid(command, response))
        return;
    const APIScene& entry = command.scenes(0);
    std::vector<int32_t> values;
    std::string text;
    for (const PictureSettingType type : kinds) {
        const PictureKind kind = KindOf(type);
        // Calls the getter that the kind points to, for instance entry.contrast().
        const int32_t value = (entry.*kind.value)();
        if (value < -kind.limit || value > kind.limit) {
            Logger::Log(std::string(handler) + ": invalid " + kind.name + " value " + std::to_string(value),
                kLogWarning);
            response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
            return;
        }
        // `values` is still empty for the first value, so the separator comes only between values:
        // 20 and -5 give "20, -5".
        text += (values.empty() ? "" : ", ") + std::to_string(value);
        values.push_back(value);
    }
    // A value for no scene would be dropped by the worker: the peer is told now.
    if (!sceneManager.HasScene(static_cast<uint32_t>(entry.id()))) {
        Warn(response, std::string(handler) + ": unable to find scene");
        return;
    }
    // Hands the values over for the worker to apply, so the success below means that they were
    // accepted and not that the picture has changed already.
    request(entry.id(), values);
    Logger::Log(std::string("APICommandManager::") + handler + ": " + text, kLogInfo);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::SetSceneBrightness(APICommand& command, APIResponse& response)
{
    // One kind is listed, so the lambda gets exactly one value and v[0] exists. The three commands
    // that follow work the same way.
    RequestPictureSettings(command, response, "SetSceneBrightness", {PictureSettingType::Brightness},
        [this](int32_t id, const std::vector<int32_t>& v) { sceneManager.SetBrightness(id, v[0]); });
}

void APICommandManager::SetSceneContrast(APICommand& command, APIResponse& response)
{
    RequestPictureSettings(command, response, "SetSceneContrast", {PictureSettingType::Contrast},
        [this](int32_t id, const std::vector<int32_t>& v) { sceneManager.SetContrast(id, v[0]); });
}

void APICommandManager::SetSceneSaturation(APICommand& command, APIResponse& response)
{
    RequestPictureSettings(command, response, "SetSceneSaturation", {PictureSettingType::Saturation},
        [this](int32_t id, const std::vector<int32_t>& v) { sceneManager.SetSaturation(id, v[0]); });
}

void APICommandManager::SetSceneHue(APICommand& command, APIResponse& response)
{
    // The one setting with the wider range, -180 to 180.
    RequestPictureSettings(command, response, "SetSceneHue", {PictureSettingType::Hue},
        [this](int32_t id, const std::vector<int32_t>& v) { sceneManager.SetHue(id, v[0]); });
}

void APICommandManager::SetScenePictureSettings(APICommand& command, APIResponse& response)
{
    RequestPictureSettings(command, response, "SetScenePictureSettings",
        {PictureSettingType::Brightness, PictureSettingType::Contrast, PictureSettingType::Saturation,
            PictureSettingType::Hue},
        [this](int32_t id, const std::vector<int32_t>& v) {
            // The indexes follow the list of kinds above: 0 brightness, 1 contrast, 2 saturation,
            // 3 hue. A change of order in one place needs the same change in the other, or values
            // are checked against one range and used for another setting.
            sceneManager.SetAllPictureSettings(id, v[0], v[1], v[2], v[3]);
        });
}

void APICommandManager::SetSceneName(APICommand& command, APIResponse& response)
{
    if (!SceneCommandValid(command, response))
        return;
    Scene* scene = FindCommandScene(command, response, "SetSceneName");
    if (scene == nullptr)
        return;
    // Its length in bytes is already bounded by SceneCommandValid, so it can go into the scene,
    // the file and the log as it is.
    const std::string& name = command.scenes(0).name();
    scene->SetName(name);
    sceneManager.SaveScene(scene->GetSceneId());
    Logger::Log("SetSceneName: name set to " + name, kLogInfo);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::EnableCropMode(APICommand& command, APIResponse& response)
{
    if (!SceneCommandValid(command, response))
        return;
    Scene* scene = FindCommandScene(command, response, "EnableCropMode");
    if (scene == nullptr)
        return;
    // The scene logs what it refuses; crop mode is not saved.
    scene->EnableCropMode(command.scenes(0).enable_crop_mode(), command.scenes(0).source_zorder());
    // Says that the scene was found, not that it took the mode: the result of the call above is
    // not looked at.
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::RearrangeZorder(APICommand& command, APIResponse& response)
{
    if (!SceneCommandValid(command, response))
        return;
    Scene* scene = FindCommandScene(command, response, "RearrangeZorder");
    if (scene == nullptr)
        return;
    const auto& values = command.scenes(0).rearranged_zorder();
    // The scene takes a pointer to a std::list, so the values are copied out of the message. The
    // copy lives to the end of the handler.
    const std::list<int32_t> zorders(values.begin(), values.end());
    std::string text = "RearrangeZorder: input: ";
    for (const int32_t z : zorders)
        text += std::to_string(z) + " ";
    // Logged before the attempt, so that a refused order can be read in the log next to its error.
    Logger::Log(text, kLogInfo);
    if (!scene->RearrangeZorder(&zorders)) {
        Logger::Log("RearrangeZorder: error re-arranging z-order", kLogError);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    // Reached only when the scene took the new order, so a refused one leaves the file as it was.
    sceneManager.SaveScene(scene->GetSceneId());
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::LoadScenes(APICommand&, APIResponse& response)
{
    // The requests stay detached: nothing attaches them to a loaded scene.
    DetachAllStreamRequests();
    // The held scenes go before the files are read, so they are gone even if the load fails. The
    // sources are not loaded here: restoring looks them up among those held, which is why
    // LoadSavedData loads streams, cameras and devices before the scenes.
    sceneManager.DestroyAllScenes();
    response.set_response_code(sceneManager.LoadScenes() ? APIResponse::SUCCESS : APIResponse::ERROR);
}

// Success means that the scene manager reported the writing of the scenes as done; the scenes in
// memory stay as they are either way.
void APICommandManager::SaveScenes(APICommand&, APIResponse& response)
{
    response.set_response_code(sceneManager.SaveScenes() ? APIResponse::SUCCESS : APIResponse::ERROR);
}

// Every entry needs a handler of the same signature, so handlers without a use for the command
// leave that parameter unnamed. The two camera entries serve capture devices as well.
void APICommandManager::AddSceneCommands(HandlerTable& table)
{
    using M = APICommandManager;
    table.insert({
        {APICommand::SCENE_GET_LIST, &M::GetSceneList},
        {APICommand::SCENE_GET_DETAILS, &M::GetSceneDetails},
        {APICommand::SCENE_CREATE, &M::CreateScene},
        {APICommand::SCENE_DESTROY, &M::DestroyScene},
        {APICommand::SCENE_DESTROY_ALL, &M::DestroyAllScenes},
        {APICommand::SCENE_ADD_CAMERA, &M::AddCameraToScene},
        {APICommand::SCENE_REMOVE_CAMERA, &M::RemoveCameraFromScene},
        {APICommand::SCENE_ADD_INPUT_STREAM, &M::AddInputStreamToScene},
        {APICommand::SCENE_REMOVE_INPUT_STREAM, &M::RemoveInputStreamFromScene},
        {APICommand::SCENE_START_STREAM, &M::StartSceneStream},
        {APICommand::SCENE_STOP_STREAM, &M::StopSceneStream},
        {APICommand::SCENE_START_PREVIEW, &M::StartScenePreview},
        {APICommand::SCENE_STOP_PREVIEW, &M::StopScenePreview},
        {APICommand::SCENE_SET_AS_MAIN_PREVIEW, &M::SetSceneAsMainPreview},
        {APICommand::SCENE_SET_BRIGHTNESS, &M::SetSceneBrightness},
        {APICommand::SCENE_SET_CONTRAST, &M::SetSceneContrast},
        {APICommand::SCENE_SET_SATURATION, &M::SetSceneSaturation},
        {APICommand::SCENE_SET_HUE, &M::SetSceneHue},
        {APICommand::SCENE_SET_PICTURE_SETTINGS, &M::SetScenePictureSettings},
        {APICommand::SCENE_SET_NAME, &M::SetSceneName},
        {APICommand::SCENE_ENABLE_CROP_MODE, &M::EnableCropMode},
        {APICommand::SCENE_REARRANGE_ZORDER, &M::RearrangeZorder},
        {APICommand::SCENE_LOAD, &M::LoadScenes},
        {APICommand::SCENE_SAVE, &M::SaveScenes},
    });
}
