/*
 * Stops recording by writing 0 to the record property; unlike the start, it asks for a session and
 * not for streaming.
 */
#include "camera/StopRecordingCommand.h"

#include "camera/Camera.h"
#include "core/Logger.h"

KpxError StopRecordingCommand::Execute()
{
    if (!SessionRequired("StopRecordingCommand"))
        return KPX_ERR_OK;
    if (const KpxError code = WriteWord(kKpxPropID_Record, 0); code != KPX_ERR_OK)
        return Fail("StopRecordingCommand: unable to stop recording", code);
    Logger::Log("StopRecordingCommand: recording stopped", kLogInfo);
    return KPX_ERR_OK;
}
