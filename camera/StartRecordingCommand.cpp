/*
 * Starts recording by writing the camera's record property, provided that the camera is streaming.
 */
#include "camera/StartRecordingCommand.h"

#include "camera/Camera.h"
#include "core/Logger.h"

namespace {

constexpr uint32_t kRecordOn = 4;

} // namespace

KpxError StartRecordingCommand::Execute()
{
    // A camera that does not stream gets a warning in the log and no write, and the caller sees
    // OK.
    if (!camera->IsStreaming()) {
        Logger::Log("StartRecordingCommand: not currently streaming", kLogWarning);
        return KPX_ERR_OK;
    }
    if (const KpxError code = WriteWord(kKpxPropID_Record, kRecordOn); code != KPX_ERR_OK)
        return Fail("StartRecordingCommand: unable to start recording", code);
    Logger::Log("StartRecordingCommand: recording started", kLogInfo);
    return KPX_ERR_OK;
}
