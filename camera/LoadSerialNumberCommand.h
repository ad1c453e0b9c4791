// Reads the camera's serial number, at most 256 bytes of text.
#pragma once

#include "camera/CameraCommand.h"

class LoadSerialNumberCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
