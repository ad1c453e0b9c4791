// The ISO speed setting: property kKpxPropID_ISOSpeed, APICameraSetting type 3.
#pragma once

#include "camera/CameraSetting.h"

class CameraSettingIso final : public CameraSetting {
public:
    CameraSettingIso()
        : CameraSetting(kKpxPropID_ISOSpeed)
    {}

    std::string ValueToString(int32_t value) const override;
    // Copies the raw code, so the clone stays in the same numbering scheme as its source.
    std::unique_ptr<CameraSetting> Clone() const override { return CloneAs<CameraSettingIso>(*this); }
    const char* LogName() const override { return "iso"; }
    // Type 3 lands in slot 2; MakeSetting must agree.
    int32_t SettingType() const override { return 3; }
};
