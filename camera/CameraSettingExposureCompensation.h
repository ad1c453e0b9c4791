// The exposure compensation setting: property kKpxPropID_ExposureCompensation, APICameraSetting type 2.
#pragma once

#include "camera/CameraSetting.h"

class CameraSettingExposureCompensation final : public CameraSetting {
public:
    CameraSettingExposureCompensation()
        : CameraSetting(kKpxPropID_ExposureCompensation)
    {}

    // Expects the code as the table holds it, with negative steps as 0xD8 to 0xFD.
    std::string ValueToString(int32_t value) const override;
    std::unique_ptr<CameraSetting> Clone() const override
    {
        // The copy owns its own description, so it stays valid after this setting is gone.
        return CloneAs<CameraSettingExposureCompensation>(*this);
    }
    const char* LogName() const override { return "exposure compensation"; }
    // Type 2 lands in slot 1, and MakeSetting must build this class for it.
    int32_t SettingType() const override { return 2; }
};
