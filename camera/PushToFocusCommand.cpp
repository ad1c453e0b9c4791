/*
 * Sends the focus command with 1 and then 0, stopping at the first code that counts as an error.
 */
#include "camera/PushToFocusCommand.h"

#include "camera/Camera.h"

KpxError PushToFocusCommand::Execute()
{
    // A missing session ends the command with OK, not as a failure.
    if (!SessionRequired("PushToFocusCommand"))
        return KPX_ERR_OK;
    // Press, then release; "nothing to focus" counts as done.
    for (int32_t parameter : {1, 0}) {
        const KpxError code = KpxSendCommand(camera->GetRef(), kKpxCameraCommand_PushToFocus, parameter);
        if (code != KPX_ERR_OK && code != KPX_ERR_FOCUS_NOT_NEEDED)
            return Fail("PushToFocusCommand: error", code);
    }
    return KPX_ERR_OK;
}
