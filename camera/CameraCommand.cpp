/*
 * Gives commands their shared steps: a status check, the logging and status mapping of a failure,
 * and 4-byte property calls whose SDK code goes back to the caller unmapped.
 */
#include "camera/CameraCommand.h"

#include "camera/Camera.h"
#include "core/Logger.h"

bool CameraCommand::SessionRequired(const char* name) const
{
    // Relies on the order of the enum: SessionOpen (3), Streaming (4) and Paused (5) pass, Closed
    // (0), Busy (1) and NotFound (2) do not.
    if (camera->GetStatus() > CameraStatus::NotFound)
        return true;
    Logger::Log(std::string(name) + ": session not open", kLogWarning);
    return false;
}

KpxError CameraCommand::Fail(const std::string& text, KpxError code) const
{
    Logger::Log(text, kLogError);
    camera->SetStatus(code);
    return code;
}

KpxError CameraCommand::ReadWord(KpxPropertyID property, uint32_t* value) const
{
    return KpxGetPropertyData(camera->GetRef(), property, 0, sizeof *value, value);
}

KpxError CameraCommand::WriteWord(KpxPropertyID property, uint32_t value) const
{
    return KpxSetPropertyData(camera->GetRef(), property, 0, sizeof value, &value);
}
