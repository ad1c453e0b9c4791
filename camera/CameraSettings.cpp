/*
 * Keeps a camera's settings in a fixed array of owning slots, indexed by type minus kFirstType, so
 * type 1 is slot 0 and type 8 is slot 7. MakeSetting turns a type into an object, and Set files an
 * object under the type it reports. The slots have no lock of their own; LoadApplyMutex only hands
 * out the mutex that callers take.
 */
#include "camera/CameraSettings.h"

#include "camera/CameraSettingAv.h"
#include "camera/CameraSettingColorTemperature.h"
#include "camera/CameraSettingExposureCompensation.h"
#include "camera/CameraSettingIso.h"
#include "camera/CameraSettingPictureStyle.h"
#include "camera/CameraSettingTv.h"
#include "camera/CameraSettingWhiteBalance.h"
#include "camera/CameraSettingZoom.h"

#include <algorithm>
#include <iterator>

// Each case must build the class whose SettingType returns the same number, or Set would file the
// object in another slot.
std::unique_ptr<CameraSetting> CameraSettings::MakeSetting(int32_t type)
{
    switch (type) {
    case 1:
        return std::make_unique<CameraSettingAv>();
    case 2:
        return std::make_unique<CameraSettingExposureCompensation>();
    case 3:
        return std::make_unique<CameraSettingIso>();
    case 4:
        return std::make_unique<CameraSettingPictureStyle>();
    case 5:
        return std::make_unique<CameraSettingTv>();
    case 6:
        return std::make_unique<CameraSettingWhiteBalance>();
    case 7:
        return std::make_unique<CameraSettingColorTemperature>();
    case 8:
        return std::make_unique<CameraSettingZoom>();
    default:
        return nullptr;
    }
}

// Decides which changes CameraSettingEventHandler keeps; a property left out of this list would
// not trigger a reload.
bool CameraSettings::IsSettingProperty(uint32_t property)
{
    // The properties of the eight classes, in type order.
    constexpr KpxPropertyID kProperties[]
        = {kKpxPropID_Av, kKpxPropID_ExposureCompensation, kKpxPropID_ISOSpeed, kKpxPropID_PictureStyle,
            kKpxPropID_Tv, kKpxPropID_WhiteBalance, kKpxPropID_ColorTemperature, kKpxPropID_Zoom};
    return std::find(std::begin(kProperties), std::end(kProperties), property) != std::end(kProperties);
}

Mutex& CameraSettings::LoadApplyMutex()
{
    // Built on the first call, which C++ makes thread-safe, so it does not depend on start-up
    // order.
    static Mutex mutex;
    return mutex;
}

CameraSetting* CameraSettings::Get(int32_t type) const
{
    // The pointer is lent: it dangles once the slot is replaced or emptied, or the set is
    // destroyed.
    return IsSettingType(type) ? slots[static_cast<size_t>(type - kFirstType)].get() : nullptr;
}

void CameraSettings::Set(std::unique_ptr<CameraSetting> setting)
{
    // A setting with an unknown type is deleted on return. The move below is only a cast until the
    // assignment runs, so the index is still read from a live object.
    if (setting && IsSettingType(setting->SettingType()))
        slots[static_cast<size_t>(setting->SettingType() - kFirstType)] = std::move(setting);
}

void CameraSettings::Remove(int32_t type)
{
    if (IsSettingType(type))
        slots[static_cast<size_t>(type - kFirstType)].reset();
}

std::unique_ptr<CameraSettings> CameraSettings::Clone() const
{
    auto copy = std::make_unique<CameraSettings>();
    for (const auto& setting : slots) {
        if (setting)
            copy->Set(setting->Clone());
    }
    return copy;
}
