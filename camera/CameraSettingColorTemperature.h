// The colour temperature in kelvin setting: property kKpxPropID_ColorTemperature, APICameraSetting type 7.
#pragma once

#include "camera/CameraSetting.h"

class CameraSettingColorTemperature final : public CameraSetting {
public:
    CameraSettingColorTemperature()
        : CameraSetting(kKpxPropID_ColorTemperature)
    {}

    // Uses no text table, so this class never answers "unknown".
    std::string ValueToString(int32_t value) const override;
    std::unique_ptr<CameraSetting> Clone() const override
    {
        // The class named here decides the type of the copy; another one would file the clone in
        // the wrong slot.
        return CloneAs<CameraSettingColorTemperature>(*this);
    }
    const char* LogName() const override { return "color temperature"; }
    // Type 7 lands in slot 6 of CameraSettings.
    int32_t SettingType() const override { return 7; }
};
