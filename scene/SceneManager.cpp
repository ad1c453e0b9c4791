// The scene slots and their operations, and the picture-settings worker.
#include "scene/SceneManager.h"

#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "scene/ISceneManagerOwner.h"

namespace {

std::string SceneText(const std::string& prefix, uint32_t id, const char* suffix)
{
    return prefix + std::to_string(id) + suffix;
}

} // namespace

// The worker starts in the constructor's body, when all members exist: its loop uses the request
// map and lock, which are declared after the thread. The running flag is set before that, or the
// loop could end at once.
SceneManager::SceneManager(SceneTiming timing_, bool runWorker, ISceneManagerOwner* owner_)
    : timing(std::move(timing_))
    , owner(owner_)
    , workerRunning(runWorker ? 1 : 0)
{
    if (runWorker)
        worker = std::thread(&SceneManager::PictureSettingsWorker, this);
    Logger::Log("scene manager instantiated", kLogDebug);
}

SceneManager::~SceneManager()
{
    // The worker is stopped and joined before the scenes go, since it uses them. The join may last
    // for the rest of a sleep or of a pass. Requests still pending are dropped.
    workerRunning = 0;
    if (worker.joinable())
        worker.join();
    {
        ScopedLock lock(requestLock);
        pending.clear();
    }
    DestroyAllScenes();
    Logger::Log("scene manager destroyed", kLogDebug);
}

// The scene is built completely before it enters its slot, so other threads cannot find one
// without size or output. False covers an invalid id, an occupied slot and a failed output.
bool SceneManager::CreateScene(uint32_t id)
{
    const std::string prefix = "CreateScene: scene ";
    if (!IsValidSceneId(id)) {
        Logger::Log(SceneText(prefix, id, " is invalid"), kLogWarning);
        return false;
    }
    if (HasScene(id)) {
        Logger::Log(SceneText(prefix, id, " already exists"), kLogInfo);
        return false;
    }
    auto scene = std::make_unique<Scene>(timing);
    scene->SetSceneId(static_cast<int32_t>(id));
    const bool headless = GlobalSettings::IsHeadlessMode();
    // The size is set before InitOutput is called.
    scene->SetWidth(headless ? GlobalSettings::GetHeadlessStreamWidth() : GlobalSettings::GetStreamWidth());
    scene->SetHeight(
        headless ? GlobalSettings::GetHeadlessStreamHeight() : GlobalSettings::GetStreamHeight());
    // A scene whose frames no plug-in could read is not kept.
    if (!scene->InitOutput()) {
        Logger::Log(SceneText(prefix, id, ": unable to create its frame channel"), kLogError);
        return false;
    }
    {
        ScopedLock lock(slotsLock);
        // HasScene released the lock, so another call may have filled the slot meanwhile. The
        // scene built here is then deleted on return and the existing one stays.
        if (slots[id])
            return false;
        slots[id] = std::move(scene);
    }
    Logger::Log(SceneText(prefix, id, " created"), kLogInfo);
    return true;
}

void SceneManager::DestroyScene(uint32_t id)
{
    const std::string prefix = "DestroyScene: scene ";
    if (!IsValidSceneId(id)) {
        Logger::Log(SceneText(prefix, id, " is invalid"), kLogWarning);
        return;
    }
    // Stream requests let go of the scene first (their list's lock comes
    // before the scene manager's).
    if (owner != nullptr)
        owner->DetachStreamRequestsFromScene(static_cast<int32_t>(id));
    std::unique_ptr<Scene> removed;
    {
        ScopedLock lock(slotsLock);
        // Taking the scene out waits for a worker that is using it. From here on lookups no longer
        // find it, and its destruction runs without the lock.
        removed = std::move(slots[id]);
    }
    if (!removed) {
        Logger::Log(SceneText(prefix, id, " does not exist"), kLogWarning);
        return;
    }
    removed.reset();
    Logger::Log(SceneText(prefix, id, " destroyed"), kLogInfo);
}

Scene* SceneManager::GetScene(uint32_t id)
{
    ScopedLock lock(slotsLock);
    return GetSceneLocked(id);
}

// Separate from GetScene so that ApplyPictureSettings can keep the lock from the lookup to the end
// of its use of the scene.
Scene* SceneManager::GetSceneLocked(uint32_t id)
{
    const std::string prefix = "GetScene: scene ";
    if (!IsValidSceneId(id)) {
        Logger::Log(SceneText(prefix, id, " is invalid"), kLogWarning);
        return nullptr;
    }
    if (!slots[id]) {
        Logger::Log(SceneText(prefix, id, " does not exist"), kLogWarning);
        return nullptr;
    }
    Logger::Log(SceneText(prefix, id, " retrieved"), kLogInfo);
    return slots[id].get();
}

// The lock covers the lookup alone and is released on return, so callers rely on the operations
// lock to keep the scene alive.
Scene* SceneManager::FindForOperation(uint32_t id, const std::string& prefix)
{
    if (!IsValidSceneId(id)) {
        Logger::Log(SceneText(prefix, id, " is invalid"), kLogWarning);
        return nullptr;
    }
    ScopedLock lock(slotsLock);
    if (!slots[id]) {
        Logger::Log(SceneText(prefix, id, " doesn't exist"), kLogWarning);
        return nullptr;
    }
    return slots[id].get();
}

bool SceneManager::StartScene(uint32_t id)
{
    Scene* scene = FindForOperation(id, "StartScene: scene ");
    if (scene == nullptr)
        return false;
    scene->Start();
    Logger::Log(SceneText("StartScene: scene ", id, " started"), kLogInfo);
    return true;
}

bool SceneManager::StopScene(uint32_t id)
{
    Scene* scene = FindForOperation(id, "StopScene: scene ");
    if (scene == nullptr)
        return false;
    scene->Stop();
    Logger::Log(SceneText("StopScene: scene ", id, " stopped"), kLogInfo);
    return true;
}

bool SceneManager::StartScenePreview(uint32_t id)
{
    Scene* scene = FindForOperation(id, "StartScenePreview: scene ");
    // Unlike StartScene, the result also depends on the scene: a preview that does not start gives
    // false and no success message.
    if (scene == nullptr || !scene->StartPreview())
        return false;
    Logger::Log(SceneText("StartScenePreview: preview for scene ", id, " started"), kLogInfo);
    return true;
}

bool SceneManager::StopScenePreview(uint32_t id)
{
    Scene* scene = FindForOperation(id, "StopScenePreview: scene ");
    if (scene == nullptr || !scene->StopPreview())
        return false;
    Logger::Log(SceneText("StopScenePreview: preview for scene ", id, " stopped"), kLogInfo);
    return true;
}

bool SceneManager::SetSceneAsMainPreview(uint32_t id, bool on)
{
    const std::string prefix = "SetSceneAsMainPreview: scene ";
    Scene* scene = FindForOperation(id, prefix);
    if (scene == nullptr)
        return false;
    if (on) {
        // One pass sets the chosen scene and clears the others, so at most one remains the main
        // preview. The lock is taken again because the lookup released it. Switching off touches
        // this scene alone.
        ScopedLock lock(slotsLock);
        for (const auto& other : slots) {
            if (other)
                other->SetMainPreview(other.get() == scene);
        }
    } else {
        scene->SetMainPreview(false);
    }
    Logger::Log(SceneText(prefix, id, " set as the main preview"), kLogInfo);
    return true;
}

void SceneManager::DestroyAllScenes()
{
    std::array<std::unique_ptr<Scene>, kSceneCount> removed;
    {
        ScopedLock lock(slotsLock);
        // The swap empties all slots in one step under the lock; the scenes are then destroyed
        // outside it.
        removed.swap(slots);
    }
    for (auto& scene : removed)
        scene.reset();
    Logger::Log("DestroyAllScenes: all scenes destroyed", kLogInfo);
}

void SceneManager::GetScenes(std::list<Scene*>* out)
{
    if (out == nullptr) {
        Logger::Log("GetScenes: error retrieving scenes", kLogError);
        return;
    }
    ScopedLock lock(slotsLock);
    for (const auto& scene : slots) {
        if (scene)
            out->push_back(scene.get());
    }
    Logger::Log("GetScenes: all scenes retrieved", kLogInfo);
}

bool SceneManager::HasScene(uint32_t id)
{
    if (!IsValidSceneId(id))
        return false;
    ScopedLock lock(slotsLock);
    return slots[id] != nullptr;
}

void SceneManager::RemoveSourceFromAllScenes(IFrameSource* source)
{
    ScopedLock lock(slotsLock);
    for (const auto& scene : slots) {
        // With a source given, matching goes by its id and the type 0 is not used.
        if (scene)
            scene->RemoveMatchingSources(source, 0);
    }
}

bool SceneManager::IsSourceInAnyScene(IFrameSource* source)
{
    ScopedLock lock(slotsLock);
    for (const auto& scene : slots) {
        if (scene && scene->HasSource(source))
            return true;
    }
    return false;
}

void SceneManager::SetBrightness(int32_t sceneId, int32_t value)
{
    // The setters just queue a value and return; the scene changes when the settings are next
    // applied.
    Request(sceneId, {{PictureSettingType::Brightness, value}});
}

void SceneManager::SetContrast(int32_t sceneId, int32_t value)
{
    Request(sceneId, {{PictureSettingType::Contrast, value}});
}

void SceneManager::SetSaturation(int32_t sceneId, int32_t value)
{
    Request(sceneId, {{PictureSettingType::Saturation, value}});
}

void SceneManager::SetHue(int32_t sceneId, int32_t value)
{
    Request(sceneId, {{PictureSettingType::Hue, value}});
}

void SceneManager::SetAllPictureSettings(
    int32_t sceneId, int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue)
{
    // The four values go in under one lock, so the worker cannot take some of them in one pass and
    // the rest in the next.
    Request(sceneId,
        {{PictureSettingType::Brightness, brightness}, {PictureSettingType::Contrast, contrast},
            {PictureSettingType::Saturation, saturation}, {PictureSettingType::Hue, hue}});
}

void SceneManager::Request(
    int32_t sceneId, std::initializer_list<std::pair<PictureSettingType, int32_t>> values)
{
    ScopedLock lock(requestLock);
    // Creates the scene's entry on first use. A later value overwrites an earlier one of the same
    // kind: brightness 10, 20 and 30 within one period leave 30. The scene id is not checked until
    // the request is applied.
    Pending& request = pending[sceneId];
    for (const auto& [kind, value] : values)
        request[static_cast<size_t>(kind)] = value;
}

bool SceneManager::ApplyPictureSettings()
{
    std::map<int32_t, Pending> taken;
    {
        ScopedLock lock(requestLock);
        // The swap takes all requests at once, so setters do not wait while scenes are changed and
        // saved. What arrives from now on belongs to the next pass.
        taken.swap(pending);
    }
    bool applied = false;
    for (const auto& [sceneId, request] : taken) {
        std::array<int32_t, 4> values{};
        {
            // Held while the scene is used, so that it cannot be destroyed meanwhile.
            ScopedLock lock(slotsLock);
            // The cast turns a negative id into a large number, which the lookup rejects as
            // invalid. The request for such a scene is dropped.
            Scene* scene = GetSceneLocked(static_cast<uint32_t>(sceneId));
            if (scene == nullptr) {
                Logger::Log("SceneManager::ApplyPictureSettings: unable to find scene", kLogWarning);
                continue;
            }
            // The order must match the values of PictureSettingType, which index the request.
            const std::array<int32_t, 4> held{
                scene->GetBrightness(), scene->GetContrast(), scene->GetSaturation(), scene->GetHue()};
            for (size_t kind = 0; kind < values.size(); ++kind)
                values[kind] = request[kind].value_or(held[kind]);
            scene->SetPictureSettings(values[0], values[1], values[2], values[3]);
        }
        // Called after slotsLock is released, because SaveScene takes sceneLock, which comes
        // before slotsLock in the lock order.
        SaveScene(sceneId);
        Logger::Log("SceneManager::ApplyPictureSettings: " + std::to_string(values[0]) + ", "
                + std::to_string(values[1]) + ", " + std::to_string(values[2]) + ", "
                + std::to_string(values[3]),
            kLogDebug);
        applied = true;
    }
    return applied;
}

void SceneManager::PictureSettingsWorker()
{
    while (workerRunning != 0) {
        // An exception leaving the thread function would end the process, so it is logged and the
        // loop goes on. Requests already taken by the failed pass and not yet applied are lost.
        try {
            ApplyPictureSettings();
        } catch (const std::exception& error) {
            Logger::Log(std::string("SceneManager::PictureSettingsWorker: ") + error.what(), kLogError);
        }
        // The sleep follows the work, so a pass starts one period after the last one ended. It
        // also bounds how soon a cleared running flag is noticed.
        timing.sleepMs(kWorkerPeriodMs);
    }
}
