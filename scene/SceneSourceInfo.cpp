/*
 * Answers the scene's questions about a source in two steps: the reported type is checked first,
 * then a cast to the device class is tried. Where the cast fails, names and ids are taken from the
 * text of the source id instead. Null and sources of another type get a neutral answer.
 */
#include "scene/SceneSourceInfo.h"

#include "CaptureDevice/ICaptureDevice.h"
#include "camera/Camera.h"

#include <charconv>

namespace SceneSourceInfo {

namespace {

// Tests for null, so the functions that start with this check accept a null source.
bool IsOfType(IFrameSource* source, FrameSourceType type)
{
    return source != nullptr && source->GetSourceType() == static_cast<int32_t>(type);
}

// Null for a source that only reports the camera type.
Camera* AsCamera(IFrameSource* source)
{
    return IsOfType(source, FrameSourceType::Camera) ? dynamic_cast<Camera*>(source) : nullptr;
}

// Null for a source that only reports the capture-device type.
ICaptureDevice* AsCaptureDevice(IFrameSource* source)
{
    return IsOfType(source, FrameSourceType::CaptureDevice) ? dynamic_cast<ICaptureDevice*>(source) : nullptr;
}

// "model.serial", for a source of the camera type that is not a Camera.
std::string::size_type CameraIdDot(const std::string& id)
{
    return id.find('.');
}

} // namespace

bool IsCameraType(int32_t type)
{
    return type == static_cast<int32_t>(FrameSourceType::Camera)
        || type == static_cast<int32_t>(FrameSourceType::CaptureDevice);
}

int32_t CameraStatusOf(IFrameSource* source)
{
    const Camera* camera = AsCamera(source);
    return camera != nullptr ? static_cast<int32_t>(camera->GetStatus()) : -1;
}

bool IsWifiCamera(IFrameSource* source)
{
    const Camera* camera = AsCamera(source);
    return camera != nullptr && camera->GetProxy() != nullptr;
}

std::string CameraModelName(IFrameSource* source)
{
    if (!IsOfType(source, FrameSourceType::Camera))
        return {};
    if (const Camera* camera = AsCamera(source))
        return camera->GetModelName();
    // Without a dot the whole id is the model name, as substr then runs to the end.
    const std::string id = source->GetId();
    return id.substr(0, CameraIdDot(id));
}

std::string CameraSerialNumber(IFrameSource* source)
{
    if (!IsOfType(source, FrameSourceType::Camera))
        return {};
    if (const Camera* camera = AsCamera(source))
        return camera->GetSerialNumber();
    const std::string id = source->GetId();
    const auto dot = CameraIdDot(id);
    // Only the first dot splits: "X.1.2" gives model "X" and serial number "1.2".
    return dot == std::string::npos ? std::string() : id.substr(dot + 1);
}

bool IsCaptureDeviceStreaming(IFrameSource* source)
{
    const ICaptureDevice* device = AsCaptureDevice(source);
    // No device means true, so only a real capture device can report that it is not streaming.
    return device == nullptr || device->GetStatus() == CaptureDeviceStatus::Streaming;
}

std::string CaptureDeviceId(IFrameSource* source)
{
    if (!IsOfType(source, FrameSourceType::CaptureDevice))
        return {};
    if (const ICaptureDevice* device = AsCaptureDevice(source))
        return device->GetDeviceId();
    const std::string id = source->GetId();
    // "<device id>.<device id>": the first half.
    const size_t half = id.size() / 2;
    // Comparing halves also works for device ids with dots: "a.b.a.b" has 7 characters, its middle
    // one is a dot, and both halves are "a.b". Any other id is returned whole.
    if (id.size() % 2 == 1 && id[half] == '.' && id.compare(0, half, id, half + 1, half) == 0)
        return id.substr(0, half);
    return id;
}

int32_t InputStreamId(IFrameSource* source)
{
    if (!IsOfType(source, FrameSourceType::InputStream))
        return -1;
    const std::string id = source->GetId();
    int32_t value = -1;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    // The whole text must be a number: "12" gives 12, while "12a", an empty id or a value too
    // large for int32_t gives -1.
    return error == std::errc() && end == id.data() + id.size() ? value : -1;
}

} // namespace SceneSourceInfo
