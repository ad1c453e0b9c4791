// The zoom position setting: property kKpxPropID_Zoom, APICameraSetting type 8.
#pragma once

#include "camera/CameraSetting.h"

class CameraSettingZoom final : public CameraSetting {
public:
    CameraSettingZoom()
        : CameraSetting(kKpxPropID_Zoom)
    {}

    // More positions than this are not believed: the setting has no values.
    static constexpr int32_t kMaxPositions = 1024;

    // The positions 0 to n - 1, where n is the description's first value.
    std::vector<int32_t> GetValidValues() const override;
    // Takes a position from 0 to n - 1.
    bool SetValue(int32_t value) override;

    std::string ValueToString(int32_t value) const override;
    std::unique_ptr<CameraSetting> Clone() const override { return CloneAs<CameraSettingZoom>(*this); }
    const char* LogName() const override { return "zoom"; }
    int32_t SettingType() const override { return 8; }

private:
    // n, or 0 when the description gives no usable count.
    int32_t PositionCount() const;
};
