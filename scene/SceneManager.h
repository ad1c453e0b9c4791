// The service's scenes: 32 slots by scene id (0 the default scene), their
// creation at the stream size, start and stop, the main preview, the
// picture-settings worker that coalesces rapid changes, and the scene files
// "Scene/scene<N>". A member of the APICommandManager, which hands it the
// ISceneManagerOwner that its stream requests and held sources are reached by.
#pragma once

#include "platform/Mutex.h"
#include "protobuf/QVXServiceAPI.h"
#include "scene/Scene.h"
#include "scene/SceneTiming.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ISceneManagerOwner;

enum class PictureSettingType : int32_t {
    Brightness = 0,
    Contrast = 1,
    Saturation = 2,
    Hue = 3,
};

class SceneManager {
public:
    static constexpr uint32_t kSceneCount = 32;
    static constexpr int32_t kWorkerPeriodMs = 100;

    // One source of a scene file, as it is put back into its scene.
    struct SavedSource {
        enum class Kind { Camera, CaptureDevice, InputStream };
        Kind kind = Kind::Camera;
        // A camera's names; a capture device's id in `modelName`.
        std::string modelName;
        std::string serialNumber;
        int32_t streamId = 0;
        qvxapi::APIFrameModifier modifier;
    };
    // Puts one saved source back into `scene`; by default the owner's calls,
    // which look the source up among the held ones.
    using SourceRestorer = std::function<void(Scene* scene, const SavedSource& source)>;

    // `runWorker` false leaves the picture settings to ApplyPictureSettings
    // calls (tests). `owner` (may be null) must outlive the manager; without
    // it and without a restorer no scene file loads.
    explicit SceneManager(
        SceneTiming timing = SceneTiming::Real(), bool runWorker = true, ISceneManagerOwner* owner = nullptr);
    SceneManager(const SceneManager&) = delete;
    SceneManager& operator=(const SceneManager&) = delete;
    ~SceneManager();

    // Slots. A Scene* handed out stays valid while the caller holds the
    // operations lock (every DestroyScene caller holds it too).
    bool CreateScene(uint32_t id);
    // Takes the stream-request list's lock first.
    void DestroyScene(uint32_t id) EXCLUDES(slotsLock);
    Scene* GetScene(uint32_t id) EXCLUDES(slotsLock);
    bool StartScene(uint32_t id);
    bool StopScene(uint32_t id);
    bool StartScenePreview(uint32_t id);
    bool StopScenePreview(uint32_t id);
    bool SetSceneAsMainPreview(uint32_t id, bool on);
    void DestroyAllScenes() EXCLUDES(slotsLock);
    void GetScenes(std::list<Scene*>* out);
    static bool IsValidSceneId(uint32_t id) { return id < kSceneCount; }
    bool HasScene(uint32_t id) EXCLUDES(slotsLock);
    void RemoveSourceFromAllScenes(IFrameSource* source);
    bool IsSourceInAnyScene(IFrameSource* source);

    // Picture settings, applied by the worker within one period: the newest
    // value of each kind for each scene, one application and one save per
    // scene and period.
    void SetBrightness(int32_t sceneId, int32_t value);
    void SetContrast(int32_t sceneId, int32_t value);
    void SetSaturation(int32_t sceneId, int32_t value);
    void SetHue(int32_t sceneId, int32_t value);
    void SetAllPictureSettings(
        int32_t sceneId, int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue);
    // One period of the worker: false when nothing was applied.
    bool ApplyPictureSettings();

    // Scene files.
    bool LoadScenes();
    bool LoadScene(int32_t id, const std::string& path, bool missingIsError);
    bool LoadDefaultScene();
    bool SaveScenes();
    bool SaveScene(int32_t id) EXCLUDES(sceneLock, slotsLock);
    // False when a file is left (a missing one counts as removed).
    bool DeleteScene(int32_t id) EXCLUDES(sceneLock);
    bool DeleteAllSceneFiles();
    void SetSourceRestorer(SourceRestorer restorer);
    // The whole first-frame wait of one load, of one scene or of all.
    static constexpr int32_t kLoadSourceWaitMs = 5000;

    // The content of the file of `scene`: one APICommand of type 0.
    static qvxapi::APICommand SceneFileMessage(Scene& scene);

private:
    using Pending = std::array<std::optional<int32_t>, 4>;
    // What a scene file holds, read under sceneLock.
    struct SceneFile {
        std::string name;
        int32_t brightness = 0;
        int32_t contrast = 0;
        int32_t saturation = 0;
        int32_t hue = 0;
        std::vector<SavedSource> sources;
    };

    Scene* GetSceneLocked(uint32_t id) REQUIRES(slotsLock);
    // The scene for an operation whose warnings read "<prefix><id> is invalid"
    // and "<prefix><id> doesn't exist".
    Scene* FindForOperation(uint32_t id, const std::string& prefix) EXCLUDES(slotsLock);
    void Request(int32_t sceneId, std::initializer_list<std::pair<PictureSettingType, int32_t>> values);
    void PictureSettingsWorker();

    enum class ReadResult { Read, Missing, Failed };
    ReadResult ReadSceneFile(const std::string& path, SceneFile* file) EXCLUDES(sceneLock);
    bool LoadSceneUntil(
        int32_t id, const std::string& path, bool missingIsError, SceneTiming::Clock::time_point deadline);
    void RestoreSources(
        Scene* scene, const std::vector<SavedSource>& sources, SceneTiming::Clock::time_point deadline);
    void RestoreThroughOwner(Scene* scene, const SavedSource& source);

    const SceneTiming timing;
    ISceneManagerOwner* const owner;
    std::array<std::unique_ptr<Scene>, kSceneCount> slots GUARDED_BY(slotsLock);
    // Held by the worker for as long as it uses a scene, so a scene is never
    // destroyed under it; taken before a scene's own locks.
    Mutex slotsLock;
    // Held while a scene file is read, written or removed.
    Mutex sceneLock ACQUIRED_BEFORE(slotsLock);
    std::thread worker;
    std::atomic<int32_t> workerRunning{1};
    std::map<int32_t, Pending> pending GUARDED_BY(requestLock);
    Mutex requestLock;
    SourceRestorer restorer;
};
