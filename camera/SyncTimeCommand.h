// Sets the camera's clock to the current UTC time.
#pragma once

#include "camera/CameraCommand.h"

class SyncTimeCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
