// The aperture (Av) setting: property kKpxPropID_Av, APICameraSetting type 1.
#pragma once

#include "camera/CameraSetting.h"

class CameraSettingAv final : public CameraSetting {
public:
    // Takes no arguments because MakeSetting and CloneAs both build the object with a bare
    // make_unique.
    CameraSettingAv()
        : CameraSetting(kKpxPropID_Av)
    {}

    std::string ValueToString(int32_t value) const override;
    std::unique_ptr<CameraSetting> Clone() const override { return CloneAs<CameraSettingAv>(*this); }
    const char* LogName() const override { return "av"; }
    // Must agree with the case in MakeSetting; type 1 lands in slot 0.
    int32_t SettingType() const override { return 1; }
};
