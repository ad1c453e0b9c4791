// Turns the camera's live-view output on, at full or low resolution by the
// source-resolution setting; the camera then reports its output on.
#pragma once

#include "camera/CameraCommand.h"

class StartEvfCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
