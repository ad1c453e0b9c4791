// Keeps the camera from powering off soon.
#pragma once

#include "camera/CameraCommand.h"

class ExtendShutdownTimerCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
