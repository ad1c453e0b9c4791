// Reads the camera's eight settings (descriptions and values) into a new set
// that replaces the camera's. A property the camera does not offer is left
// out; a hard SDK error keeps the old set and maps the camera's status.
#pragma once

#include "camera/CameraCommand.h"

class LoadSettingsCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
