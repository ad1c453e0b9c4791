/*
 * Fills the camera's model name, Pivra flag and wireless flag from one SDK call; when that call
 * fails, none of them is touched.
 */
#include "camera/LoadDeviceInfoCommand.h"

#include "camera/Camera.h"
#include "core/Logger.h"

#include <cstring>

KpxError LoadDeviceInfoCommand::Execute()
{
    KpxDeviceInfo info{};
    if (const KpxError code = KpxGetDeviceInfo(camera->GetRef(), &info); code != KPX_ERR_OK) {
        Logger::Log("LoadDeviceInfoCommand: error retrieving device info", kLogError);
        return code;
    }
    // The length is bounded by the array, so a description that fills it without a terminator is
    // not read past its end.
    camera->SetModelName(
        std::string(info.deviceDescription, strnlen(info.deviceDescription, sizeof info.deviceDescription)));
    camera->SetPivra(camera->GetModelName().starts_with("Movrin Pivra"));
    camera->SetWireless(false);
    if (info.deviceSubType != kKpxDeviceSubType_Usb) {
        Logger::Log("LoadDeviceInfoCommand: wireless camera detected", kLogInfo);
        camera->SetWireless(true);
    }
    return KPX_ERR_OK;
}
