// Closes the camera's SDK session when we hold one; the camera's status
// becomes Closed in any case.
#pragma once

#include "camera/CameraCommand.h"

class CloseSessionCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
