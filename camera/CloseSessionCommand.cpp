#include "camera/CloseSessionCommand.h"

#include "camera/Camera.h"
#include "core/Logger.h"

KpxError CloseSessionCommand::Execute()
{
    camera->SetStatusValue(CameraStatus::Closed);
    camera->EndLiveViewStart();
    // Whether we hold a session is tracked apart from the status: a camera
    // that went busy or failed still has its session open.
    if (!camera->IsSessionOpen()) {
        Logger::Log("CloseSessionCommand: session not open", kLogWarning);
    } else {
        camera->SetSessionOpen(false);
        if (const KpxError code = KpxCloseSession(camera->GetRef()); code != KPX_ERR_OK)
            return Fail("CloseSessionCommand: error", code);
    }
    Logger::Log("CloseSessionCommand: session closed", kLogInfo);
    return KPX_ERR_OK;
}
