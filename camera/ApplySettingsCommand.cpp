/*
 * Takes a private copy of the camera's settings and walks the type numbers from first to last,
 * writing each current value under its property id. A refused value is logged and passed over, so
 * one unsupported setting does not hold back those after it.
 */
#include "camera/ApplySettingsCommand.h"

#include "camera/Camera.h"
#include "camera/CameraSettings.h"
#include "core/Logger.h"

namespace {

constexpr int32_t kZoomType = 8;

} // namespace

KpxError ApplySettingsCommand::Execute()
{
    // Held for the whole run, so two applies cannot interleave their writes.
    ScopedLock lock(CameraSettings::LoadApplyMutex());
    if (camera->GetStatus() <= CameraStatus::NotFound) {
        Logger::Log("ApplySettingsCommand: session not open", kLogWarning);
        // Callers see success here even though nothing was written.
        return KPX_ERR_OK;
    }
    const std::unique_ptr<CameraSettings> settings = camera->GetSettingsCopy();
    if (!settings)
        return KPX_ERR_OK;
    for (int32_t type = CameraSettings::kFirstType; type <= CameraSettings::kLastType; ++type) {
        const CameraSetting* setting = settings->Get(type);
        // Zoom moves the lens: only while live view shows it.
        if (setting == nullptr || (type == kZoomType && !camera->IsStreaming()))
            continue;
        const KpxError code
            = WriteWord(setting->GetPropertyId(), static_cast<uint32_t>(setting->GetCurrentValue()));
        if (code == KPX_ERR_OK)
            continue;
        const std::string name = setting->LogName();
        if (CameraSetting::IsNotAvailableCode(code)) {
            Logger::Log("ApplySettingsCommand: " + name + " invalid parameter or not supported", kLogWarning);
            continue;
        }
        Logger::Log("ApplySettingsCommand: error setting " + name, kLogError);
        Logger::Log("ApplySettingsCommand: error " + std::to_string(code), kLogError);
        // Settings written before this one stay in effect on the camera; later types are not
        // tried.
        return code;
    }
    return KPX_ERR_OK;
}
