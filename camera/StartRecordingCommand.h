// Starts the camera's own video recording (only while it streams).
#pragma once

#include "camera/CameraCommand.h"

class StartRecordingCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
