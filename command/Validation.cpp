#include "command/Validation.h"

#include "core/Logger.h"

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
