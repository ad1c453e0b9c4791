/*
 * Sends the camera the SDK command that extends its shutdown timer; when SessionRequired says no,
 * nothing is sent and the answer is still OK.
 */
#include "camera/ExtendShutdownTimerCommand.h"

#include "camera/Camera.h"
#include "core/Logger.h"

KpxError ExtendShutdownTimerCommand::Execute()
{
    if (!SessionRequired("ExtendShutdownTimerCommand"))
        return KPX_ERR_OK;
    if (const KpxError code = KpxSendCommand(camera->GetRef(), kKpxCameraCommand_ExtendShutdownTimer, 0);
        code != KPX_ERR_OK)
        return Fail("ExtendShutdownTimerCommand: error", code);
    Logger::Log("ExtendShutdownTimerCommand: shutdown timer extended", kLogInfo);
    return KPX_ERR_OK;
}
