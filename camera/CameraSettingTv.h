// The shutter speed (Tv) setting: property kKpxPropID_Tv, APICameraSetting type 5.
#pragma once

#include "camera/CameraSetting.h"

class CameraSettingTv final : public CameraSetting {
public:
    // The property is fixed here for the object's life, since the base keeps it const.
    CameraSettingTv()
        : CameraSetting(kKpxPropID_Tv)
    {}

    std::string ValueToString(int32_t value) const override;
    std::unique_ptr<CameraSetting> Clone() const override { return CloneAs<CameraSettingTv>(*this); }
    const char* LogName() const override { return "tv"; }
    // Type 5 lands in slot 4; MakeSetting must agree.
    int32_t SettingType() const override { return 5; }
};
