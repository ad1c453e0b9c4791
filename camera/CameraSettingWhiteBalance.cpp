/*
 * Gives white balance codes their names through a fixed table.
 */
#include "camera/CameraSettingWhiteBalance.h"

namespace {

// The numbering has gaps: 7, 13, 14, 17 and 22 read "unknown". The last two rows are negative, so
// a code must keep its sign on the way here.
constexpr CameraSetting::CodeText kTexts[] = {
    {0, "Auto"},
    {1, "Daylight"},
    {2, "Cloudy"},
    {3, "Tungsten"},
    {4, "Fluorescent"},
    {5, "Strobe"},
    {6, "White Paper"},
    {8, "Shade"},
    {9, "Color Temperature"},
    {10, "PC Set 1"},
    {11, "PC Set 2"},
    {12, "PC Set 3"},
    {15, "White Paper 2"},
    {16, "White Paper 3"},
    {18, "White Paper 4"},
    {19, "White Paper 5"},
    {20, "PC Set 4"},
    {21, "PC Set 5"},
    {23, "Awb White"},
    {-2, "Pasted"},
    {-1, "Click"},
};

} // namespace

std::string CameraSettingWhiteBalance::ValueToString(int32_t value) const
{
    return TextOf(kTexts, value);
}
