// The saved devices file as any file may hold it: it is loaded, saved and
// loaded again. A file that fails to load holds no device and is left as it
// was; one that loads holds at most 64 closed devices, each with an id and no
// size or a whole one, and saves into a file that loads to the same devices.
#include "CaptureDevice/CaptureDeviceManager.h"
#include "core/GlobalSettings.h"
#include "core/SaveFolders.h"
#include "fuzz/FuzzEnvironment.h"
#include "imaging/ImageBounds.h"
#include "protobuf/MessageBytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A loaded device holds a black frame of its saved size: beyond this many
// pixels in all an input measures memory, not the loader.
constexpr int64_t kPixelBudget = int64_t{16} << 20;

struct Held {
    std::string id;
    int32_t width = 0;
    int32_t height = 0;
    bool gazeCorrection = false;
    bool backgroundBlur = false;

    bool operator==(const Held&) const = default;
};

std::vector<Held> Read(CaptureDeviceManager& manager)
{
    std::vector<Held> held;
    manager.ForEachDevice([&held](ICaptureDevice& device) {
        const KETA::ImageFormat format = device.GetFormat();
        qvxfuzz::Check(!device.GetDeviceId().empty());
        qvxfuzz::Check(device.GetStatus() == CaptureDeviceStatus::Closed);
        qvxfuzz::Check((format.width == 0 && format.height == 0)
            || (KETA::IsWithinFrameBound(format.width, format.height) && format.bytesPerPixel == 4
                && format.stride == format.width * 4));
        held.push_back({device.GetDeviceId(), format.width, format.height, device.IsGazeCorrectionEnabled(),
            device.IsBackgroundBlurEnabled()});
    });
    qvxfuzz::Check(held.size() <= static_cast<size_t>(CaptureDeviceManager::kMaxSavedDevices));
    return held;
}

bool WithinBudget(const std::string& bytes)
{
    qvxapi::APICommand record;
    return !ParseMessage(record, bytes.data(), bytes.size())
        || qvxfuzz::SavedFramePixels(record, CaptureDeviceManager::kMaxSavedDevices) <= kPixelBudget;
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
    const std::string path = CaptureDeviceManager::FilePath(GetDeviceSaveDirectory());
    const std::string original(reinterpret_cast<const char*>(data), size);
    if (!WithinBudget(original))
        return 0;
    qvxfuzz::WriteFile(path, original);
    CaptureDeviceManager first;
    if (!first.LoadDevices()) {
        qvxfuzz::Check(first.GetDeviceCount() == 0 && qvxfuzz::ReadFile(path) == original);
        return 0;
    }
    const std::vector<Held> before = Read(first);
    qvxfuzz::Check(first.SaveDevices());
    CaptureDeviceManager second;
    qvxfuzz::Check(second.LoadDevices());
    qvxfuzz::Check(Read(second) == before);
    return 0;
}
