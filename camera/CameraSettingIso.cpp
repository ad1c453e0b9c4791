/*
 * Gives ISO codes their texts through one table that serves both numbering schemes. In the first,
 * eight codes make a doubling: 72 is ISO 100, 80 is ISO 200 and 88 is ISO 400. In the second the
 * code is the speed itself, as with 100, 200 and 400. No code occurs twice, so the first match is
 * the only one.
 */
#include "camera/CameraSettingIso.h"

namespace {

// Two numbering schemes share the table, so some texts appear twice.
constexpr CameraSetting::CodeText kTexts[] = {
    {0, "ISO Auto"},
    {40, "ISO 6"},
    {48, "ISO 12"},
    {50, "ISO 50"},
    {56, "ISO 25"},
    {64, "ISO 50"},
    {72, "ISO 100"},
    {75, "ISO 125"},
    {77, "ISO 160"},
    {80, "ISO 200"},
    {83, "ISO 250"},
    {85, "ISO 320"},
    {88, "ISO 400"},
    {91, "ISO 500"},
    {93, "ISO 640"},
    {96, "ISO 800"},
    {99, "ISO 1000"},
    {100, "ISO 100"},
    {101, "ISO 1250"},
    {104, "ISO 1600"},
    {107, "ISO 2000"},
    {109, "ISO 2500"},
    {112, "ISO 3200"},
    {115, "ISO 4000"},
    {117, "ISO 5000"},
    {120, "ISO 6400"},
    {123, "ISO 8000"},
    {125, "ISO 10000"},
    {128, "ISO 12800"},
    {131, "ISO 16000"},
    {133, "ISO 20000"},
    {136, "ISO 25600"},
    {139, "ISO 32000"},
    {141, "ISO 40000"},
    {144, "ISO 51200"},
    {147, "ISO 64000"},
    {149, "ISO 80000"},
    {152, "ISO 102400"},
    {160, "ISO 204800"},
    {168, "ISO 409600"},
    {176, "ISO 819200"},
    {200, "ISO 200"},
    {400, "ISO 400"},
    {800, "ISO 800"},
    {1600, "ISO 1600"},
    {3200, "ISO 3200"},
    {6400, "ISO 6400"},
    {12800, "ISO 12800"},
    {25600, "ISO 25600"},
    {51200, "ISO 51200"},
    {102400, "ISO 102400"},
};

} // namespace

std::string CameraSettingIso::ValueToString(int32_t value) const
{
    // Texts do not lead back to one code: 72 and 100 both give "ISO 100", so settings must be
    // compared by code.
    return TextOf(kTexts, value);
}
