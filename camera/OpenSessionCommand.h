// Opens the camera's SDK session and brings it up: recording prepared, saved
// settings written, settings and serial number read. An open that fails after
// the SDK opened the session closes it again.
#pragma once

#include "camera/CameraCommand.h"

class OpenSessionCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
