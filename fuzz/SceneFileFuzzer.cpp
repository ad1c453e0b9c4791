// A scene file as any file may hold it: it is loaded as scene 1, saved and
// loaded again. A file that fails to load makes no scene and is left as it
// was; one that loads gives a scene of at most 32 sources (a camera, a capture
// device and an input stream stand for those the file names) whose file, once
// saved, loads and saves to the same bytes from then on. The first save may
// differ from the file: a crafted placement can lose its last bits in the
// save's arithmetic and then load as the default placement, once.
#include "core/GlobalSettings.h"
#include "core/SaveFolders.h"
#include "fuzz/FuzzEnvironment.h"
#include "scene/ApiFrameModifier.h"
#include "scene/SceneManager.h"
#include "tests/support/TestFrameSource.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kSceneId = 1;

using qvxtest::TestFrameSource;

// What the file's sources are found as; they outlive every scene.
struct HeldSources {
    HeldSources()
    {
        for (TestFrameSource* source : {&camera, &device, &stream})
            source->PushSolid(8, 4, {10, 20, 30, 255});
    }
    TestFrameSource camera{"Model.Serial", FrameSourceType::Camera};
    TestFrameSource device{"device.device", FrameSourceType::CaptureDevice};
    TestFrameSource stream{"3"};
};

HeldSources& Sources()
{
    static HeldSources sources;
    return sources;
}

SceneTiming QuickTiming()
{
    SceneTiming timing = SceneTiming::Real();
    timing.sleepMs = [](int32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    timing.sleepUntil
        = [](SceneTiming::Clock::time_point) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    return timing;
}

void Restore(Scene* scene, const SceneManager::SavedSource& saved)
{
    HeldSources& held = Sources();
    IFrameSource* source = &held.stream;
    if (saved.kind == SceneManager::SavedSource::Kind::Camera)
        source = &held.camera;
    else if (saved.kind == SceneManager::SavedSource::Kind::CaptureDevice)
        source = &held.device;
    const auto modifier = GetFrameModifier(&saved.modifier);
    scene->AddSource(source, modifier.get(), !saved.modifier.has_show() || saved.modifier.show());
}

// Loads the file into a manager of its own; the saved bytes, or nothing.
std::optional<std::string> LoadAndSave(const std::string& path)
{
    SceneManager manager(QuickTiming(), false);
    manager.SetSourceRestorer(Restore);
    if (!manager.LoadScene(kSceneId, path, true)) {
        qvxfuzz::Check(!manager.HasScene(kSceneId));
        return std::nullopt;
    }
    Scene* scene = manager.GetScene(kSceneId);
    qvxfuzz::Check(scene != nullptr);
    size_t sources = 0;
    scene->VisitSources([&sources](uint32_t z, FrameSourceModifier&) {
        qvxfuzz::Check(z < 32);
        ++sources;
    });
    qvxfuzz::Check(sources <= 32);
    qvxfuzz::Check(manager.SaveScene(kSceneId));
    return qvxfuzz::ReadFile(path);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvxfuzz::Environment();
    // Small scenes: each input makes two.
    GlobalSettings::SetStreamSize(640, 360, false);
    Sources();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Saves are made only outside headless mode.
    GlobalSettings::SetHeadlessMode(false);
    const std::string path = GetSceneSaveDirectory() + "/scene" + std::to_string(kSceneId);
    const std::string original(reinterpret_cast<const char*>(data), size);
    qvxfuzz::WriteFile(path, original);
    const std::optional<std::string> saved = LoadAndSave(path);
    if (!saved) {
        qvxfuzz::Check(qvxfuzz::ReadFile(path) == original);
        return 0;
    }
    const std::optional<std::string> again = LoadAndSave(path);
    qvxfuzz::Check(again.has_value());
    qvxfuzz::Check(LoadAndSave(path) == again);
    return 0;
}
