/*
 * Switches on one live-view output bit of the camera: the current word is read, the bit chosen and
 * the word written back. Each path that fails or lacks a session ends the pending live-view start,
 * while success leaves it pending unless the output was on already.
 */
#include "camera/StartEvfCommand.h"

#include "camera/Camera.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"

namespace {

constexpr const char* kError = "StartEvfCommand: error";
// GlobalSettings::GetSourceResolution values.
constexpr int32_t kAlwaysLow = 0;
constexpr int32_t kNeverLow = 2;

uint32_t OutputBit(bool wireless)
{
    // A setting other than 0 or 2 follows the link: low for a wireless camera, full otherwise.
    switch (GlobalSettings::GetSourceResolution()) {
    case kAlwaysLow:
        return kKpxEvfOutput_Low;
    case kNeverLow:
        return kKpxEvfOutput_Full;
    default:
        return wireless ? kKpxEvfOutput_Low : kKpxEvfOutput_Full;
    }
}

} // namespace

KpxError StartEvfCommand::Execute()
{
    if (!SessionRequired("StartEvfCommand")) {
        camera->EndLiveViewStart();
        return KPX_ERR_OK;
    }
    uint32_t bits = 0;
    if (const KpxError code = ReadWord(kKpxPropID_EvfOutputDevice, &bits); code != KPX_ERR_OK) {
        camera->EndLiveViewStart();
        return Fail(kError, code);
    }
    const uint32_t bit = OutputBit(camera->IsWireless());
    // Judged from the word as read before the write, which sets the bit in any case.
    const bool alreadyOn = (bits & bit) != 0;
    // The OR keeps outputs that are already on: with Low on and Full chosen, both bits are
    // written.
    if (const KpxError code = WriteWord(kKpxPropID_EvfOutputDevice, bits | bit); code != KPX_ERR_OK) {
        camera->EndLiveViewStart();
        return Fail(kError, code);
    }
    Logger::Log("StartEvfCommand: evf started", kLogInfo);
    // A camera reports changes only: an output that was on already never
    // tells us, so the start completes here.
    if (alreadyOn) {
        Logger::Log("StartEvfCommand: evf was already on", kLogInfo);
        camera->CompleteLiveViewStart();
    }
    return KPX_ERR_OK;
}
