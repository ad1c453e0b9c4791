/*
 * Reads the lens barrel state and branches on it: an open lens leads straight to the live-view
 * request, otherwise the remote-shooting command is sent and the start stays pending. Each path
 * that cannot go on ends the pending start before it returns.
 */
#include "camera/StartRemoteShootingCommand.h"

#include "camera/Camera.h"
#include "core/Logger.h"

namespace {

constexpr const char* kError = "StartRemoteShootingCommand: error";
constexpr uint32_t kLensOpen = 1;

} // namespace

KpxError StartRemoteShootingCommand::Execute()
{
    if (!SessionRequired("StartRemoteShootingCommand")) {
        camera->EndLiveViewStart();
        return KPX_ERR_OK;
    }
    uint32_t lens = 0;
    const KpxError read = ReadWord(kKpxPropID_LensBarrel, &lens);
    // Tested ahead of the general error check, so a camera without this property yields OK instead
    // of a failure.
    if (read == KPX_ERR_NOT_SUPPORTED) {
        // Nothing will open: this start ends here.
        Logger::Log("StartRemoteShootingCommand: remote shooting not supported", kLogWarning);
        camera->EndLiveViewStart();
        return KPX_ERR_OK;
    }
    if (read != KPX_ERR_OK) {
        camera->EndLiveViewStart();
        return Fail(kError, read);
    }
    if (lens == kLensOpen) {
        // An open lens leaves nothing to wait for, so live view is requested at once.
        camera->RequestLiveViewStart();
    } else if (const KpxError code = KpxSendCommand(camera->GetRef(), kKpxCameraCommand_RemoteShooting, 1);
               code != KPX_ERR_OK) {
        camera->EndLiveViewStart();
        return Fail(kError, code);
    }
    Logger::Log("StartRemoteShootingCommand: remote shooting started", kLogInfo);
    return KPX_ERR_OK;
}
