/*
 * Gives picture style codes their names through a fixed table; a code without a row, such as 0,
 * reads "unknown".
 */
#include "camera/CameraSettingPictureStyle.h"

namespace {

// Row order is free, but a repeated code would hide its later row.
constexpr CameraSetting::CodeText kTexts[] = {
    {0x21, "User1"},
    {0x22, "User2"},
    {0x23, "User3"},
    {0x41, "PC1"},
    {0x42, "PC2"},
    {0x43, "PC3"},
    {0x81, "Standard"},
    {0x82, "Portrait"},
    {0x83, "Landscape"},
    {0x84, "Neutral"},
    {0x85, "Faithful"},
    {0x86, "Monochrome"},
    {0x87, "Auto"},
    {0x88, "FineDetail"},
};

} // namespace

std::string CameraSettingPictureStyle::ValueToString(int32_t value) const
{
    return TextOf(kTexts, value);
}
