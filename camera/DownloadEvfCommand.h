// One pass of live view: downloads the newest live-view JPEG into the raw
// ring while the camera streams, or makes the busy or no-device status image
// while it is busy or gone. Run inline by the command processor.
#pragma once

#include "camera/CameraCommand.h"

class DownloadEvfCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
