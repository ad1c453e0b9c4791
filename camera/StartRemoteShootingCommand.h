// Starts live view on a camera of the compact line: its lens barrel must be
// opened by remote shooting first, and live view starts once it reports it open.
#pragma once

#include "camera/CameraCommand.h"

class StartRemoteShootingCommand final : public CameraCommand {
public:
    using CameraCommand::CameraCommand;
    KpxError Execute() override;
};
