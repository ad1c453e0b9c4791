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
