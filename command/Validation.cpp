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

bool ValidateInputStream(const APICommand* command)
{
    // Compared unsigned, so a negative id is refused too.
    const bool valid = command != nullptr && command->input_streams_size() > 0
        && static_cast<uint32_t>(command->input_streams(0).id()) < 32;
    if (!valid)
        Logger::Log("ValidateInputStream: invalid input stream command", kLogError);
    return valid;
}
