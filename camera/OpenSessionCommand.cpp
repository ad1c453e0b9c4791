/*
 * Opens the SDK session, marks the camera as open and then runs three commands inline, each only
 * if the one before it succeeded. Saved settings are written before the settings are read, so the
 * set that is loaded reflects what the camera holds after the writes.
 */
#include "camera/OpenSessionCommand.h"

#include "camera/ApplySettingsCommand.h"
#include "camera/Camera.h"
#include "camera/LoadSerialNumberCommand.h"
#include "camera/LoadSettingsCommand.h"
#include "core/Logger.h"

KpxError OpenSessionCommand::Execute()
{
    if (camera->GetStatus() >= CameraStatus::SessionOpen) {
        Logger::Log("OpenSessionCommand: session already open", kLogWarning);
        return KPX_ERR_OK;
    }
    if (const KpxError code = KpxOpenSession(camera->GetRef()); code != KPX_ERR_OK)
        return Fail("OpenSessionCommand: error", code);
    camera->SetSessionOpen(true);
    // Must come before the commands below: LoadSettingsCommand looks at the status and reads
    // nothing while it is NotFound or lower.
    camera->SetStatusValue(CameraStatus::SessionOpen);
    Logger::Log("OpenSessionCommand: session opened", kLogInfo);
    // A failure here is logged but does not fail the open.
    if (WriteWord(kKpxPropID_RecordingSetup, 1) != KPX_ERR_OK)
        Logger::Log("OpenSessionCommand: error configuring video recording", kLogError);

    KpxError code = ApplySettingsCommand(camera).Execute();
    if (code == KPX_ERR_OK)
        code = LoadSettingsCommand(camera).Execute();
    if (code == KPX_ERR_OK)
        code = LoadSerialNumberCommand(camera).Execute();
    if (code == KPX_ERR_OK)
        return KPX_ERR_OK;
    // The session this open made is not left behind for nobody to close.
    camera->SetSessionOpen(false);
    // The result of the close is dropped, so the caller gets the code that made the open fail.
    KpxCloseSession(camera->GetRef());
    return Fail("OpenSessionCommand: error", code);
}
