// Presses and releases the camera's focus button.
#pragma once

#include "camera/CameraCommand.h"

class PushToFocusCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
