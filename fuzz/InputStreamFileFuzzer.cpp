// An input-stream file as any file may hold it: it is loaded, saved and loaded
// again. A file that fails its checks makes no stream and is left as it was;
// one that loads holds a whole RGBA picture and saves into a file that loads
// to the same stream.
#include "core/GlobalSettings.h"
#include "core/SaveFolders.h"
#include "fuzz/FuzzEnvironment.h"
#include "imaging/ImageBounds.h"
#include "scene/InputStreamManager.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Loaded {
    std::string name;
    std::string description;
    InputStreamType type = InputStreamType::Picture;
    bool singleFrame = false;
    KETA::ImageFormat format;
    std::vector<uint8_t> pixels;

    bool operator==(const Loaded&) const = default;
};

// The stream in slot 0 and its newest frame, which must be whole tight RGBA.
Loaded Read(InputStreamManager& manager)
{
    InputStream* stream = manager.GetInputStream(0);
    qvxfuzz::Check(stream != nullptr);
    Loaded loaded{stream->GetName(), stream->GetDescription(), stream->GetType(), stream->IsSingleFrame(),
        stream->GetFormat(), {}};
    int32_t lastIndex = 0;
    const FrameLoan frame = stream->AcquireFrame(&lastIndex, false);
    qvxfuzz::Check(static_cast<bool>(frame));
    const KETA::ImageFormat geometry{
        frame->GetStride(), frame->GetBytesPerPixel(), frame->GetWidth(), frame->GetHeight()};
    qvxfuzz::Check(geometry == loaded.format && geometry.bytesPerPixel == 4
        && geometry.stride == geometry.width * 4 && KETA::IsWithinFrameBound(geometry.width, geometry.height)
        && geometry.ByteCount() == frame->GetLength());
    loaded.pixels.assign(frame->GetData(), frame->GetData() + frame->GetLength());
    return loaded;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvxfuzz::Environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    GlobalSettings::SetHeadlessMode(false);
    const std::string path = InputStreamManager::FilePath(GetInputStreamSaveDirectory(), 0);
    const std::string original(reinterpret_cast<const char*>(data), size);
    qvxfuzz::WriteFile(path, original);
    InputStreamManager first;
    const bool loaded = first.LoadInputStream(0, path);
    if (!first.HasInputStream(0)) {
        qvxfuzz::Check(!loaded && qvxfuzz::ReadFile(path) == original);
        return 0;
    }
    qvxfuzz::Check(loaded);
    const Loaded before = Read(first);
    qvxfuzz::Check(first.SaveInputStream(first.GetInputStream(0), path));
    InputStreamManager second;
    qvxfuzz::Check(second.LoadInputStream(0, path));
    qvxfuzz::Check(Read(second) == before);
    return 0;
}
