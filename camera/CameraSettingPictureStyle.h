// The picture style setting: property kKpxPropID_PictureStyle, APICameraSetting type 4.
#pragma once

#include "camera/CameraSetting.h"

class CameraSettingPictureStyle final : public CameraSetting {
public:
    // Starts with value 0 and no description, so SetValue refuses everything until SetDescription
    // or CopyFrom supplies one.
    CameraSettingPictureStyle()
        : CameraSetting(kKpxPropID_PictureStyle)
    {}

    std::string ValueToString(int32_t value) const override;
    std::unique_ptr<CameraSetting> Clone() const override
    {
        return CloneAs<CameraSettingPictureStyle>(*this);
    }
    const char* LogName() const override { return "picture style"; }
    // Type 4 lands in slot 3, and Set relies on this number to file the object.
    int32_t SettingType() const override { return 4; }
};
