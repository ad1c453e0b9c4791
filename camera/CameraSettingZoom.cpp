/*
 * Works out the zoom positions from a count, since the description's first value is n and not
 * itself an allowed value. GetValidValues and SetValue both go through PositionCount, so they
 * agree on the range: a first value of 200 allows 0 to 199 and refuses 200.
 */
#include "camera/CameraSettingZoom.h"

#include "core/Logger.h"

#include <numeric>

int32_t CameraSettingZoom::PositionCount() const
{
    const std::span<const int32_t> values = DescribedValues();
    if (values.empty() || values[0] <= 0)
        return 0;
    // Bounds the vector GetValidValues allocates: 1024 still passes, 1025 counts as no positions.
    if (values[0] > kMaxPositions) {
        Logger::Log("CameraSettingZoom: " + std::to_string(values[0]) + " zoom positions, more than "
                + std::to_string(kMaxPositions) + ": zoom not available",
            kLogWarning);
        return 0;
    }
    return values[0];
}

std::vector<int32_t> CameraSettingZoom::GetValidValues() const
{
    std::vector<int32_t> positions(static_cast<size_t>(PositionCount()));
    std::iota(positions.begin(), positions.end(), 0);
    return positions;
}

bool CameraSettingZoom::SetValue(int32_t value)
{
    const int32_t count = PositionCount();
    if (count == 0) {
        Logger::Log("SetValue: range error", kLogError);
        return false;
    }
    if (value < 0 || value >= count) {
        Logger::Log("SetValue: value out of range", kLogWarning);
        return false;
    }
    // The base's SetValue would search the described values for the position, so the value is
    // stored directly.
    SetCurrentValue(value);
    return true;
}

std::string CameraSettingZoom::ValueToString(int32_t value) const
{
    return std::to_string(value);
}
