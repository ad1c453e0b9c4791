// The saved cameras file as any file may hold it: it is loaded, saved and
// loaded again. A file that fails to load holds no camera and is left as it
// was; one that loads holds at most 64 cameras, one per identity, each with
// a size a camera can have, and saves into a file that loads to the same.
#include "camera/CameraManager.h"
#include "camera/CameraSettings.h"
#include "core/GlobalSettings.h"
#include "core/SaveFolders.h"
#include "core/Stopwatch.h"
#include "fuzz/FuzzEnvironment.h"
#include "imaging/Frame.h"
#include "imaging/ImageBounds.h"
#include "protobuf/MessageBytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The held cameras hold frames of their saved sizes: beyond this many pixels
// in all an input measures memory, not the loader.
constexpr int64_t kPixelBudget = int64_t{16} << 20;

struct Held {
    std::string id;
    bool pivra = false;
    int32_t width = 0;
    int32_t height = 0;
    bool gazeCorrection = false;
    bool backgroundBlur = false;
    std::map<int32_t, int32_t> settings;

    bool operator==(const Held&) const = default;
};

// What a manager holds, checked against what any loaded file must give.
std::vector<Held> Read(CameraManager& manager)
{
    std::vector<Held> held;
    std::set<std::string> ids;
    for (Camera* camera : manager.GetCameras()) {
        const KETA::ImageFormat format = camera->GetFormat();
        Held entry{camera->GetId(), camera->IsPivra(), format.width, format.height,
            camera->IsGazeCorrectionEnabled(), camera->IsBackgroundBlurEnabled(), {}};
        qvxfuzz::Check(!camera->GetModelName().empty() && !camera->GetSerialNumber().empty());
        qvxfuzz::Check(ids.insert(entry.id).second);
        qvxfuzz::Check(camera->GetStatus() == CameraStatus::NotFound);
        qvxfuzz::Check((format.width == 0 && format.height == 0)
            || (KETA::IsWithinSideBound(format.width, format.height)
                && int64_t{format.width} * format.height <= Frame::kMaxJpegPixels));
        if (const auto settings = camera->GetSettingsCopy()) {
            for (int32_t type = CameraSettings::kFirstType; type <= CameraSettings::kLastType; ++type) {
                if (const CameraSetting* setting = settings->Get(type))
                    entry.settings[type] = setting->GetCurrentValue();
            }
        }
        held.push_back(std::move(entry));
    }
    qvxfuzz::Check(held.size() <= static_cast<size_t>(CameraManager::kMaxSavedCameras));
    return held;
}

bool WithinBudget(const std::string& bytes)
{
    qvxapi::APICommand record;
    return !ParseMessage(record, bytes.data(), bytes.size())
        || qvxfuzz::SavedFramePixels(record, CameraManager::kMaxSavedCameras) <= kPixelBudget;
}

// Camera threads wait in short steps, so that a manager goes quickly.
CameraTiming QuickTiming()
{
    CameraTiming timing;
    timing.sleepMs = [](int32_t ms) { SleepMs(std::min(ms, 2)); };
    return timing;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvxfuzz::Environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Saves are made only outside headless mode.
    GlobalSettings::SetHeadlessMode(false);
    const std::string path = GetCameraSaveDirectory() + "/cameras";
    const std::string original(reinterpret_cast<const char*>(data), size);
    if (!WithinBudget(original))
        return 0;
    qvxfuzz::WriteFile(path, original);
    CameraManager first(QuickTiming());
    if (!first.LoadCameras()) {
        qvxfuzz::Check(first.GetCameras().empty() && qvxfuzz::ReadFile(path) == original);
        return 0;
    }
    const std::vector<Held> before = Read(first);
    qvxfuzz::Check(first.SaveCameras());
    CameraManager second(QuickTiming());
    qvxfuzz::Check(second.LoadCameras());
    qvxfuzz::Check(Read(second) == before);
    return 0;
}
