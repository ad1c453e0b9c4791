// Reads the camera's model name and how it is attached (needs no session).
#pragma once

#include "camera/CameraCommand.h"

class LoadDeviceInfoCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
