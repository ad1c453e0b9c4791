// Stops the camera's own video recording.
#pragma once

#include "camera/CameraCommand.h"

class StopRecordingCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
