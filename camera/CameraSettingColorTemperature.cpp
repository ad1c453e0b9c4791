/*
 * Shows a colour temperature as its plain decimal number, so 5200 reads "5200".
 */
#include "camera/CameraSettingColorTemperature.h"

std::string CameraSettingColorTemperature::ValueToString(int32_t value) const
{
    return std::to_string(value);
}
