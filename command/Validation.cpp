#include "command/Validation.h"

#include "core/Logger.h"
#include "core/Utf8.h"

#include <string>

using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxapi::APIGlobalSettings;

bool ValidateGlobalSettings(const APICommand* command)
{
    bool valid = command != nullptr;
    if (valid && command->has_global_settings()) {
        const APIGlobalSettings& settings = command->global_settings();
        valid = settings.stream_size() != APIGlobalSettings::CUSTOM
            || (settings.custom_stream_width() > 0 && settings.custom_stream_height() > 0);
    }
    if (!valid)
        Logger::Log("ValidateGlobalSettings: invalid global settings command", kLogError);
    return valid;
}

bool ValidateStreamRequest(const APICommand* command, bool pidOnly)
{
    bool valid = command != nullptr && command->stream_requests_size() > 0;
    if (valid) {
        const qvxapi::APIStreamRequest& request = command->stream_requests(0);
        valid = request.host_pid() != 0 && (pidOnly || !request.host_description().empty())
            && request.host_description().size() <= kMaxPeerTextBytes;
    }
    if (!valid)
        Logger::Log("ValidateStreamRequest: invalid stream request command", kLogError);
    return valid;
}

namespace {

constexpr const char* kWifiMarker = "(WiFi)";
// What a Wi-Fi camera's model name loses: the marker and the blank before it.
constexpr size_t kWifiCut = 7;

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

bool IsMakersCamera(const APICamera& camera)
{
    const std::string& model = camera.model_name();
    if (Contains(model, "Movrin Zarn") || Contains(model, "Movrin Pivra"))
        return true;
    return Contains(model, "Movrin Digital Camera") && camera.serial_number() != "Movrin Digital Camera";
}

} // namespace

bool ValidateCamera(APICommand* command)
{
    if (command == nullptr || command->cameras_size() == 0 || command->cameras(0).model_name().empty()
        || command->cameras(0).serial_number().empty()) {
        Logger::Log("ValidateCamera: invalid camera command", kLogError);
        return false;
    }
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
    const size_t keep = model.size() > kWifiCut ? model.size() - kWifiCut : 0;
    camera.set_model_name(std::string(Utf8Prefix(model, keep)));
    return true;
}

bool ValidateScene(const APICommand* command)
{
    bool valid = command != nullptr && command->scenes_size() > 0;
    if (valid) {
        const qvxapi::APIScene& scene = command->scenes(0);
        // Unsigned, so that negative values fail too.
        valid = uint32_t(scene.id()) <= 31 && uint32_t(scene.source_zorder()) <= 31;
    }
    if (!valid)
        Logger::Log("ValidateScene: invalid scene command", kLogError);
    return valid;
}

bool ValidateInputStream(const APICommand* command)
{
    // Compared unsigned, so a negative id is refused too.
    const bool valid = command != nullptr && command->input_streams_size() > 0
        && static_cast<uint32_t>(command->input_streams(0).id()) < 32;
    if (!valid)
        Logger::Log("ValidateInputStream: invalid input stream command", kLogError);
    return valid;
}
