// The white balance setting: property kKpxPropID_WhiteBalance, APICameraSetting type 6.
#pragma once

#include "camera/CameraSetting.h"

class CameraSettingWhiteBalance final : public CameraSetting {
public:
    CameraSettingWhiteBalance()
        : CameraSetting(kKpxPropID_WhiteBalance)
    {}

    std::string ValueToString(int32_t value) const override;
    std::unique_ptr<CameraSetting> Clone() const override
    {
        // Goes through the base's CopyFrom, which takes the value as it is, even one the
        // description does not list.
        return CloneAs<CameraSettingWhiteBalance>(*this);
    }
    const char* LogName() const override { return "white balance"; }
    // Type 6 lands in slot 5 of CameraSettings.
    int32_t SettingType() const override { return 6; }
};
