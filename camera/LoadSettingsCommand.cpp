/*
 * Builds a fresh settings set from the camera, one type after another, and stores it only when no
 * type aborted the load. A type passes through its description, its value and a validity check;
 * one that fails softly is left out or, if the camera was busy, taken from the previous set. A
 * hard SDK error sets the camera's status from the code and drops the half-built set, so the old
 * one stays in place.
 */
#include "camera/LoadSettingsCommand.h"

#include "camera/Camera.h"
#include "camera/CameraSettings.h"
#include "core/Logger.h"

#include <optional>

namespace {

constexpr int32_t kPictureStyleType = 4;
constexpr int32_t kZoomType = 8;
// This model has no picture style, and asking it for one is not safe.
constexpr const char* kNoPictureStyleModel = "Movrin Pivra QZ10 LX";

// The value of a setting property. Only 4-byte integers are read; any other
// type or size leaves `value` empty with an error line and answers 0.
KpxError GetValue(KpxCameraRef ref, KpxPropertyID property, std::optional<int32_t>* value)
{
    KpxDataType type = 0;
    uint32_t size = 0;
    if (const KpxError code = KpxGetPropertySize(ref, property, 0, &type, &size); code != KPX_ERR_OK)
        return code;
    int32_t word = 0;
    if ((type != kKpxDataType_Int32 && type != kKpxDataType_UInt32) || size != sizeof word) {
        Logger::Log("GetValue: unexpected type when retrieving setting value", kLogError);
        return KPX_ERR_OK;
    }
    const KpxError code = KpxGetPropertyData(ref, property, 0, sizeof word, &word);
    if (code == KPX_ERR_OK)
        *value = word;
    return code;
}

// The state of one load: a copy of the old settings to fall back on and the set being built. Both
// belong to the loader.
class Loader {
public:
    explicit Loader(Camera* target)
        : camera(target)
        , previous(target->GetSettingsCopy())
        , loaded(std::make_unique<CameraSettings>())
    {}

    // 0, or the code that aborts the load.
    KpxError LoadType(int32_t type)
    {
        std::unique_ptr<CameraSetting> setting = CameraSettings::MakeSetting(type);
        const std::string name = setting->LogName();
        if (type == kPictureStyleType && camera->GetModelName() == kNoPictureStyleModel) {
            NotAvailable(name);
            return KPX_ERR_OK;
        }
        KpxPropertyDesc desc{};
        if (const KpxError code = KpxGetPropertyDesc(camera->GetRef(), setting->GetPropertyId(), &desc);
            code != KPX_ERR_OK) {
            if (!CameraSetting::IsNotAvailableCode(code)) {
                Logger::Log("LoadSettingsCommand: error loading " + name + " description", kLogError);
                return code;
            }
            NotAvailable(name);
            KeepPrevious(type, code);
            return KPX_ERR_OK;
        }
        setting->SetDescription(&desc);
        std::optional<int32_t> value;
        if (const KpxError code = GetValue(camera->GetRef(), setting->GetPropertyId(), &value);
            code != KPX_ERR_OK) {
            Logger::Log("LoadSettingsCommand: error loading " + name + " value", kLogError);
            if (!CameraSetting::IsNotAvailableCode(code))
                return code;
            KeepPrevious(type, code);
            return KPX_ERR_OK;
        }
        // GetValue met a type or size it does not read and has logged it; this setting is left out
        // and the load goes on.
        if (!value)
            return KPX_ERR_OK;
        // A zoom value already held wins over the one just read, which counts only while none is
        // held: with 3 held and 7 read, 3 is checked against the new description.
        if (type == kZoomType && previous && previous->Get(kZoomType) != nullptr)
            value = previous->Get(kZoomType)->GetCurrentValue();
        if (!setting->SetValue(*value)) {
            Logger::Log("LoadSettingsCommand: unexpected invalid " + name + " value", kLogWarning);
            return KPX_ERR_OK;
        }
        loaded->Set(std::move(setting));
        return KPX_ERR_OK;
    }

    // Leaves the loader without a set, so LoadType must not be called after it.
    std::unique_ptr<CameraSettings> Take() { return std::move(loaded); }

private:
    static void NotAvailable(const std::string& name)
    {
        Logger::Log("LoadSettingsCommand: " + name + " invalid parameter or not supported", kLogWarning);
    }

    // A camera that is busy for a moment keeps the value it had, rather than
    // losing the setting from the set (and from the next save).
    void KeepPrevious(int32_t type, KpxError code)
    {
        // Cloned because the previous set keeps its own setting. With another soft error code
        // nothing is set, and the type is missing from the new set.
        if (code == KPX_ERR_DEVICE_BUSY && previous && previous->Get(type) != nullptr)
            loaded->Set(previous->Get(type)->Clone());
    }

    Camera* const camera;
    const std::unique_ptr<CameraSettings> previous;
    std::unique_ptr<CameraSettings> loaded;
};

} // namespace

KpxError LoadSettingsCommand::Execute()
{
    // Taken before the Loader copies the old settings and held until the new set is stored, so
    // that other code taking this mutex cannot run in between.
    ScopedLock lock(CameraSettings::LoadApplyMutex());
    // Relies on the order of the CameraStatus values: NotFound and those below it count as having
    // no session.
    if (camera->GetStatus() <= CameraStatus::NotFound) {
        Logger::Log("LoadSettingsCommand: session not open", kLogWarning);
        return KPX_ERR_OK;
    }
    Loader loader(camera);
    for (int32_t type = CameraSettings::kFirstType; type <= CameraSettings::kLastType; ++type) {
        if (const KpxError code = loader.LoadType(type); code != KPX_ERR_OK) {
            camera->SetStatus(code);
            return code;
        }
    }
    camera->SetSettings(loader.Take());
    return KPX_ERR_OK;
}
