/*
 * Decides whether a command is fit for its handler, and turns a camera setting into a protocol
 * entry. A check tests the pointer first, then the element count, and only then reads element 0,
 * so the order of the conditions matters. A failed check ends in Refuse, which logs and yields the
 * false that the caller returns. ValidateCamera also writes to the command, but only after its
 * conditions have passed. No state is kept between calls.
 */
#include "command/Validation.h"

#include "camera/CameraSetting.h"
#include "camera/ProxyResponse.h"
#include "core/Logger.h"
#include "core/Utf8.h"

#include <string>

using qvxapi::APICamera;
using qvxapi::APICameraSetting;
using qvxapi::APICommand;
using qvxapi::APIGlobalSettings;

namespace {

constexpr uint32_t kMaxId = 31;
// The value a white balance description may hold that is no setting at all.
constexpr int32_t kWhiteBalanceNone = 0x8000;
constexpr const char* kWifiMarker = "(WiFi)";

// Returns false so that a check can end in `valid || Refuse(...)`, which logs only when `valid` is
// false.
bool Refuse(const char* text)
{
    Logger::Log(text, kLogError);
    return false;
}

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// Unsigned, so that negative values fail too.
bool IsWithinIds(int32_t value)
{
    // 31 passes and 32 fails; -1 becomes 4294967295 and fails as well.
    return static_cast<uint32_t>(value) <= kMaxId;
}

// Present and no longer than any name a peer may send.
bool IsNameOfPeer(const std::string& name)
{
    return !name.empty() && name.size() <= kMaxPeerTextBytes;
}

bool IsMakersCamera(const APICamera& camera)
{
    const std::string& model = camera.model_name();
    if (Contains(model, "Movrin Zarn") || Contains(model, "Movrin Pivra"))
        return true;
    // The general name counts only beside a different serial number. A camera that gives this text
    // for both ends up as CAPTURE_DEVICE.
    return Contains(model, "Movrin Digital Camera") && camera.serial_number() != "Movrin Digital Camera";
}

} // namespace

bool ValidateStreamRequest(const APICommand* command, bool pidOnly)
{
    // `pidOnly` lifts the need for a description but not its length limit: an empty one passes, an
    // overlong one is still refused.
    const bool valid = command != nullptr && command->stream_requests_size() > 0
        && command->stream_requests(0).host_pid() != 0
        && (pidOnly || !command->stream_requests(0).host_description().empty())
        && command->stream_requests(0).host_description().size() <= kMaxPeerTextBytes;
    return valid || Refuse("ValidateStreamRequest: invalid stream request command");
}

bool ValidateCamera(APICommand* command)
{
    if (command == nullptr || command->cameras_size() == 0 || !IsNameOfPeer(command->cameras(0).model_name())
        || !IsNameOfPeer(command->cameras(0).serial_number()))
        return Refuse("ValidateCamera: invalid camera command");
    APICamera& camera = *command->mutable_cameras(0);
    if (!IsMakersCamera(camera)) {
        camera.set_connection_type(APICamera::CAPTURE_DEVICE);
        return true;
    }
    if (!Contains(camera.model_name(), kWifiMarker)) {
        camera.set_connection_type(APICamera::USB);
        return true;
    }
    camera.set_connection_type(APICamera::WIRELESS);
    // The last seven bytes go wherever the marker stood; a multi-byte
    // character the cut would split goes with them.
    const std::string& model = camera.model_name();
    // "Movrin Zarn (WiFi)" has 18 bytes, so 11 are kept and "Movrin Zarn" remains. The comparison
    // keeps the unsigned subtraction from wrapping on a name shorter than the suffix.
    const size_t keep = model.size() > kWifiSuffixBytes ? model.size() - kWifiSuffixBytes : 0;
    // The prefix is copied into a string of its own first, because `model` refers to the very
    // field that is being replaced.
    camera.set_model_name(std::string(Utf8Prefix(model, keep)));
    return true;
}

bool ValidateScene(const APICommand* command)
{
    const bool valid = command != nullptr && command->scenes_size() > 0
        && IsWithinIds(command->scenes(0).id()) && IsWithinIds(command->scenes(0).source_zorder());
    return valid || Refuse("ValidateScene: invalid scene command");
}

bool ValidateInputStream(const APICommand* command)
{
    const bool valid = command != nullptr && command->input_streams_size() > 0
        && IsWithinIds(command->input_streams(0).id());
    return valid || Refuse("ValidateInputStream: invalid input stream command");
}

bool ValidateGlobalSettings(const APICommand* command)
{
    bool valid = command != nullptr;
    if (valid && command->has_global_settings()) {
        const APIGlobalSettings& settings = command->global_settings();
        // The custom width and height count only with CUSTOM; with another stream size they may
        // hold anything. A command without global settings passes.
        valid = settings.stream_size() != APIGlobalSettings::CUSTOM
            || (settings.custom_stream_width() > 0 && settings.custom_stream_height() > 0);
    }
    return valid || Refuse("ValidateGlobalSettings: invalid global settings command");
}

bool ValidateCameraSettings(const APICommand* command)
{
    const bool valid = command != nullptr && command->cameras_size() > 0
        && command->cameras(0).camera_settings_size() > 0
        && command->cameras(0).camera_settings_size() <= kMaxCameraSettings;
    return valid || Refuse("ValidateCameraSettings: invalid camera settings command");
}

void FillApiCameraSetting(CameraSetting* setting, int32_t type, APICamera* camera)
{
    if (camera == nullptr)
        return;
    // Added before the values are known, so a null setting or one without values is still
    // reported, with its type and available false.
    APICameraSetting& entry = *camera->add_camera_settings();
    entry.set_type(static_cast<APICameraSetting::Type>(type));
    const std::vector<int32_t> values
        = setting != nullptr ? setting->GetValidValues() : std::vector<int32_t>();
    if (values.empty()) {
        entry.set_available(false);
        return;
    }
    entry.set_available(true);
    entry.set_current_value(setting->GetCurrentValue());
    for (int32_t value : values) {
        if (type == APICameraSetting::WHITE_BALANCE && value == kWhiteBalanceNone)
            continue;
        // Value and description are added as a pair, and the skip above leaves out both, so equal
        // indexes in the two lists belong together.
        entry.add_valid_values(value);
        entry.add_valid_value_descriptions(MakeValidUtf8(setting->ValueToString(value)));
    }
}
