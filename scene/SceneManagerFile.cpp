// The scene files: "scene<N>" in the scene save folder, each one serialised
// APICommand of type 0 with the scene entry and its cameras, capture devices
// and input streams with their placement.
#include "core/AtomicFile.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "core/SaveFolders.h"
#include "protobuf/MessageBytes.h"
#include "scene/ApiFrameModifier.h"
#include "scene/ISceneManagerOwner.h"
#include "scene/SceneManager.h"
#include "scene/SceneSourceInfo.h"

#include <cerrno>
#include <cstdio>

using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxapi::APIFrameModifier;

namespace {

// A scene holds 32 sources; a file claiming more is not one of ours.
constexpr int kMaxSavedRecords = 64;

// Saving, loading and deleting all build their path here, so they agree on it: folder "/a" and id
// 3 give "/a/scene3". Neither the folder nor the id is checked, so callers test for an empty
// folder first.
std::string SceneFilePath(const std::string& folder, int32_t id)
{
    return folder + "/scene" + std::to_string(id);
}

// Scene files keep the visible target in `layout`, so that a load puts the
// cropped part back where it was.
APIFrameModifier FileModifier(FrameSourceModifier& slot, uint32_t z)
{
    // The crop's tx and ty values must be in the modifier before the four layout setters run,
    // since they are copied from it.
    APIFrameModifier modifier = GetApiFrameModifier(&slot, static_cast<int32_t>(z));
    auto* layout = modifier.mutable_layout();
    layout->set_x0(modifier.crop().tx0());
    layout->set_y0(modifier.crop().ty0());
    layout->set_x1(modifier.crop().tx1());
    layout->set_y1(modifier.crop().ty1());
    return modifier;
}

} // namespace

// The caller holds slotsLock, as SaveScene does, so the scene stays in its slot during the walk.
// Cameras and capture devices go into one list and input streams into another, so the order
// between the two lists is not kept; each record's modifier is made with its own z. Exactly one
// scene entry is added, the one ReadSceneFile takes back as scenes(0).
APICommand SceneManager::SceneFileMessage(Scene& scene)
{
    APICommand command;
    command.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    auto* entry = command.add_scenes();
    entry->set_id(scene.GetSceneId());
    entry->set_name(scene.GetName());
    entry->set_brightness(scene.GetBrightness());
    entry->set_contrast(scene.GetContrast());
    entry->set_saturation(scene.GetSaturation());
    entry->set_hue(scene.GetHue());
    // Each return inside the lambda ends the visit of one source only; the walk then goes on with
    // the next.
    scene.VisitSources([&](uint32_t z, FrameSourceModifier& slot) {
        IFrameSource* source = slot.GetSource();
        switch (static_cast<FrameSourceType>(source->GetSourceType())) {
        case FrameSourceType::Camera: {
            // The default scene's maker cameras are found again by the camera reactions.
            if (scene.GetSceneId() == 0)
                return;
            APICamera* camera = command.add_cameras();
            camera->set_model_name(SceneSourceInfo::CameraModelName(source));
            camera->set_serial_number(SceneSourceInfo::CameraSerialNumber(source));
            camera->set_connection_type(
                SceneSourceInfo::IsWifiCamera(source) ? APICamera::WIRELESS : APICamera::USB);
            *camera->mutable_frame_modifier() = FileModifier(slot, z);
            return;
        }
        // Capture devices share the camera list, and the connection type is the one thing that
        // tells them apart on load. The device id fills both name fields; RestoreThroughOwner
        // later passes on only the model name.
        case FrameSourceType::CaptureDevice: {
            APICamera* camera = command.add_cameras();
            const std::string deviceId = SceneSourceInfo::CaptureDeviceId(source);
            camera->set_model_name(deviceId);
            camera->set_serial_number(deviceId);
            camera->set_connection_type(APICamera::CAPTURE_DEVICE);
            *camera->mutable_frame_modifier() = FileModifier(slot, z);
            return;
        }
        // A source id that is no decimal number comes back from InputStreamId as -1 and is stored
        // as such.
        case FrameSourceType::InputStream: {
            auto* stream = command.add_input_streams();
            stream->set_id(SceneSourceInfo::InputStreamId(source));
            *stream->mutable_frame_modifier() = FileModifier(slot, z);
            return;
        }
        // Sources of other types are left out of the file without a message, so they do not come
        // back on load.
        default:
            return;
        }
    });
    return command;
}

// sceneLock is held for the whole save, which keeps reads and deletes of scene files out until the
// write is done. slotsLock is taken inside it and only while the scene is turned into bytes, so
// the disk write does not block users of the slots. Keep this order of the two locks: the reverse
// elsewhere could deadlock.
bool SceneManager::SaveScene(int32_t id)
{
    ScopedLock file(sceneLock);
    // Skipping the save counts as success, so SaveScenes reports no failure in headless mode.
    if (GlobalSettings::IsHeadlessMode()) {
        Logger::Log("SceneManager::SaveScene: saving not allowed in headless mode", kLogWarning);
        return true;
    }
    // This must come before slots[id] is indexed. A negative id reaches the check as a very large
    // number, -1 as 4294967295.
    if (!IsValidSceneId(static_cast<uint32_t>(id)))
        return false;
    const std::string folder = GetSceneSaveDirectory();
    if (folder.empty()) {
        Logger::Log("SceneManager::SaveScene: unable to access save directory", kLogError);
        return false;
    }
    std::vector<uint8_t> bytes;
    {
        // The bytes are a complete copy by the end of this block, so the scene may change or go
        // once the lock is released.
        ScopedLock lock(slotsLock);
        if (!slots[id])
            return false;
        bytes = SerializeMessage(SceneFileMessage(*slots[id]));
    }
    // Written beside the old file and renamed over it: a failed save keeps it.
    if (!WriteFileAtomically(SceneFilePath(folder, id), bytes.data(), bytes.size())) {
        Logger::Log("SceneManager::SaveScene: error opening file", kLogError);
        return false;
    }
    return true;
}

// The ids are collected first and slotsLock is released before any save, because SaveScene takes
// sceneLock and then slotsLock; holding slotsLock across the calls would reverse that order. A
// scene that goes away in between makes its save return false and counts as a failure. One failed
// scene does not stop the others.
bool SceneManager::SaveScenes()
{
    std::vector<int32_t> ids;
    {
        ScopedLock lock(slotsLock);
        for (uint32_t id = 0; id < kSceneCount; ++id) {
            if (slots[id])
                ids.push_back(static_cast<int32_t>(id));
        }
    }
    bool saved = true;
    for (int32_t id : ids) {
        if (!SaveScene(id)) {
            Logger::Log("SceneManager::SaveScenes: unable to save scene " + std::to_string(id), kLogError);
            saved = false;
        }
    }
    return saved;
}

// The fields of `file` are set only after all checks have passed, so Missing and Failed leave it
// as it came. Sources are appended, so the caller hands in an empty SceneFile. Cameras and capture
// devices come first and input streams after them, each in file order, and RestoreSources works
// through them in that order.
SceneManager::ReadResult SceneManager::ReadSceneFile(const std::string& path, SceneFile* file)
{
    ScopedLock lock(sceneLock);
    std::string bytes;
    const int error = ReadWholeFile(path, &bytes, kMaxSavedFileBytes);
    // A missing file is an ordinary case, as LoadScenes tries every id, so it gets its own result
    // and only a debug message.
    if (error == ENOENT) {
        Logger::Log("SceneManager::LoadScene: unable to open file " + path, kLogDebug);
        return ReadResult::Missing;
    }
    if (error != 0) {
        // Anything but a missing file stays where it is for the user.
        Logger::Log("SceneManager::LoadScene: unable to read file " + path, kLogError);
        return ReadResult::Failed;
    }
    APICommand command;
    // A message can parse and still carry no scene entry, so the count is checked before scenes(0)
    // is read. The limit holds for each list by itself: 64 cameras and 64 input streams pass, 65
    // cameras do not.
    if (!ParseMessage(command, bytes.data(), bytes.size()) || command.scenes_size() < 1
        || command.cameras_size() > kMaxSavedRecords || command.input_streams_size() > kMaxSavedRecords) {
        Logger::Log("SceneManager::LoadScene: corrupt file detected", kLogError);
        return ReadResult::Failed;
    }
    const auto& entry = command.scenes(0);
    file->name = entry.name();
    file->brightness = entry.brightness();
    file->contrast = entry.contrast();
    file->saturation = entry.saturation();
    file->hue = entry.hue();
    for (const APICamera& camera : command.cameras()) {
        SavedSource source;
        // Every connection type other than CAPTURE_DEVICE loads as a maker camera. Whether it was
        // USB or WIRELESS is not carried into the SavedSource.
        source.kind = camera.connection_type() == APICamera::CAPTURE_DEVICE ? SavedSource::Kind::CaptureDevice
                                                                            : SavedSource::Kind::Camera;
        source.modelName = camera.model_name();
        source.serialNumber = camera.serial_number();
        source.modifier = camera.frame_modifier();
        file->sources.push_back(std::move(source));
    }
    for (const auto& stream : command.input_streams()) {
        SavedSource source;
        source.kind = SavedSource::Kind::InputStream;
        source.streamId = stream.id();
        source.modifier = stream.frame_modifier();
        file->sources.push_back(std::move(source));
    }
    return ReadResult::Read;
}

// A single load gets the full source wait, counted from this call and thus including the time to
// read the file.
bool SceneManager::LoadScene(int32_t id, const std::string& path, bool missingIsError)
{
    return LoadSceneUntil(
        id, path, missingIsError, timing.now() + std::chrono::milliseconds(kLoadSourceWaitMs));
}

// The file is read and checked in full before CreateScene, so a missing or corrupt one changes no
// scene. True means that the scene exists with its name and picture settings; sources that could
// not be restored do not change the result.
bool SceneManager::LoadSceneUntil(
    int32_t id, const std::string& path, bool missingIsError, SceneTiming::Clock::time_point deadline)
{
    // With neither a restorer nor an owner, no source could be added and the load would end in an
    // empty scene.
    if (!restorer && owner == nullptr)
        return false;
    SceneFile file;
    switch (ReadSceneFile(path, &file)) {
    case ReadResult::Missing:
        // LoadScenes passes false, so an id without a file counts as loaded; LoadDefaultScene
        // passes true and gets false here.
        return !missingIsError;
    case ReadResult::Failed:
        return false;
    case ReadResult::Read:
        break;
    }
    const uint32_t sceneId = static_cast<uint32_t>(id);
    CreateScene(sceneId);
    // The lookup decides whether there is a scene to fill, and it covers an id for which none
    // could be made.
    Scene* scene = GetScene(sceneId);
    if (scene == nullptr)
        return false;
    scene->SetName(file.name);
    // One colour table for the four values.
    scene->SetPictureSettings(file.brightness, file.contrast, file.saturation, file.hue);
    RestoreSources(scene, file.sources, deadline);
    return true;
}

// The restorer, when set, takes every source and the owner is then not asked. The sources are
// added one after another in the order of the list.
void SceneManager::RestoreSources(
    Scene* scene, const std::vector<SavedSource>& sources, SceneTiming::Clock::time_point deadline)
{
    // Sources without a frame size yet share one wait, however many there are.
    scene->SetSourceWaitDeadline(deadline);
    for (const SavedSource& source : sources) {
        if (restorer)
            restorer(scene, source);
        else
            RestoreThroughOwner(scene, source);
    }
    // Takes the shared deadline back, so that it does not apply to sources added after this load.
    scene->SetSourceWaitDeadline(std::nullopt);
}

void SceneManager::RestoreThroughOwner(Scene* scene, const SavedSource& source)
{
    if (owner == nullptr)
        return;
    switch (source.kind) {
    case SavedSource::Kind::CaptureDevice:
        owner->AddCaptureDeviceToScene(scene, source.modelName, source.modifier);
        return;
    case SavedSource::Kind::Camera:
        owner->AddSavedCameraToScene(scene, source.modelName, source.serialNumber, source.modifier);
        return;
    case SavedSource::Kind::InputStream:
        owner->AddSavedInputStreamToScene(scene, source.streamId, source.modifier);
        return;
    }
}

// An empty function clears the restorer, and later loads go through the owner again.
void SceneManager::SetSourceRestorer(SourceRestorer value)
{
    restorer = std::move(value);
}

// Scenes are loaded in id order against the same deadline, so time that scene 0 spends waiting is
// no longer there for scene 1. Ids without a file do not make the result false.
bool SceneManager::LoadScenes()
{
    const std::string folder = GetSceneSaveDirectory();
    if (folder.empty()) {
        Logger::Log("SceneManager::LoadScenes: unable to access save directory", kLogError);
        return false;
    }
    // One wait for all the scenes, so that a load stays within the command port's bounds.
    const auto deadline = timing.now() + std::chrono::milliseconds(kLoadSourceWaitMs);
    bool loaded = true;
    // The load stands left of && so that it runs even after a failure: if scene 2 fails, scene 3
    // is still loaded and the result stays false.
    for (int32_t id = 0; id < static_cast<int32_t>(kSceneCount); ++id)
        loaded = LoadSceneUntil(id, SceneFilePath(folder, id), false, deadline) && loaded;
    return loaded;
}

bool SceneManager::LoadDefaultScene()
{
    const std::string folder = GetSceneSaveDirectory();
    if (folder.empty()) {
        Logger::Log("SceneManager::LoadDefaultScene: unable to access save directory", kLogError);
        return false;
    }
    return LoadScene(0, SceneFilePath(folder, 0), true);
}

// Removes the file only; a scene in memory stays. A file that was not there counts as deleted, so
// a repeated call succeeds too.
bool SceneManager::DeleteScene(int32_t id)
{
    ScopedLock file(sceneLock);
    const std::string folder = GetSceneSaveDirectory();
    if (folder.empty()) {
        Logger::Log("SceneManager::DeleteScene: unable to access save directory", kLogError);
        return false;
    }
    const std::string path = SceneFilePath(folder, id);
    if (std::remove(path.c_str()) == 0)
        return true;
    // errno is copied before the log call, which may change it.
    const int error = errno;
    Logger::Log("SceneManager::DeleteScene: unable to delete file " + path, kLogDebug);
    return error == ENOENT;
}

// Goes through every id rather than the filled slots, so files of scenes that are not in memory go
// as well. sceneLock is taken for each file, not for the whole run.
bool SceneManager::DeleteAllSceneFiles()
{
    bool deleted = true;
    for (int32_t id = 0; id < static_cast<int32_t>(kSceneCount); ++id)
        deleted = DeleteScene(id) && deleted;
    return deleted;
}
