/*
 * Gives exposure compensation codes their signed texts by a search through a fixed table.
 */
#include "camera/CameraSettingExposureCompensation.h"

namespace {

// Eight codes make one full step: 0x08 is +1 and 0x0B, 8 + 3, is +1 1/3. Negative steps count down
// from 0x100, so 0xF8, 256 - 8, is -1.
constexpr CameraSetting::CodeText kTexts[] = {
    {0x00, "0"},
    {0x03, "+1/3"},
    {0x04, "+1/2"},
    {0x05, "+2/3"},
    {0x08, "+1"},
    {0x0B, "+1 1/3"},
    {0x0C, "+1 1/2"},
    {0x0D, "+1 2/3"},
    {0x10, "+2"},
    {0x13, "+2 1/3"},
    {0x14, "+2 1/2"},
    {0x15, "+2 2/3"},
    {0x18, "+3"},
    {0x1B, "+3 1/3"},
    {0x1C, "+3 1/2"},
    {0x1D, "+3 2/3"},
    {0x20, "+4"},
    {0x23, "+4 1/3"},
    {0x24, "+4 1/2"},
    {0x25, "+4 2/3"},
    {0x28, "+5"},
    {0xD8, "-5"},
    {0xDB, "-4 2/3"},
    {0xDC, "-4 1/2"},
    {0xDD, "-4 1/3"},
    {0xE0, "-4"},
    {0xE3, "-3 2/3"},
    {0xE4, "-3 1/2"},
    {0xE5, "-3 1/3"},
    {0xE8, "-3"},
    {0xEB, "-2 2/3"},
    {0xEC, "-2 1/2"},
    {0xED, "-2 1/3"},
    {0xF0, "-2"},
    {0xF3, "-1 2/3"},
    {0xF4, "-1 1/2"},
    {0xF5, "-1 1/3"},
    {0xF8, "-1"},
    {0xFB, "-2/3"},
    {0xFC, "-1/2"},
    {0xFD, "-1/3"},
};

} // namespace

std::string CameraSettingExposureCompensation::ValueToString(int32_t value) const
{
    // Whole 32-bit values are compared, so 0xF8 gives "-1" but the integer -8 gives "unknown".
    return TextOf(kTexts, value);
}
