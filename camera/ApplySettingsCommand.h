// Writes the camera's settings back to it in type order (zoom only while it
// streams); a setting it refuses is skipped, any other error ends the run.
#pragma once

#include "camera/CameraCommand.h"

class ApplySettingsCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
