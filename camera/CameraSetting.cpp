/*
 * Holds the behaviour the setting classes share: an owned copy of the SDK's description limits the
 * codes SetValue accepts, and the current value sits beside it. GetValidValues and SetValue both
 * read the description through DescribedValues, so they agree on one bounded list. Without a
 * description that list is empty and SetValue refuses every value, while SetCurrentValue still
 * stores one unchecked.
 */
#include "camera/CameraSetting.h"

#include "core/Logger.h"

#include <algorithm>

bool CameraSetting::IsNotAvailableCode(KpxError code)
{
    return code == KPX_ERR_NOT_SUPPORTED || code == KPX_ERR_INVALID_PARAMETER || code == KPX_ERR_DEVICE_BUSY
        || code == KPX_ERR_PROPERTY_UNAVAILABLE;
}

CameraSetting::CameraSetting(KpxPropertyID id)
    : propertyId(id)
{
    Logger::Log("camera setting instantiated", kLogDebug);
}

CameraSetting::~CameraSetting()
{
    Logger::Log("camera setting destroyed", kLogDebug);
}

void CameraSetting::SetDescription(const KpxPropertyDesc* desc)
{
    // The new copy is made before the old record is released, so passing this setting's own
    // description works.
    description = desc != nullptr ? std::make_unique<KpxPropertyDesc>(*desc) : nullptr;
}

void CameraSetting::CopyFrom(const CameraSetting& other)
{
    SetDescription(other.GetDescription());
    // Taken over without a check against the copied description, as a restored value may have
    // none.
    currentValue = other.currentValue;
}

std::span<const int32_t> CameraSetting::DescribedValues() const
{
    if (!description || description->count <= 0)
        return {};
    const auto count = std::min<int32_t>(description->count, kKpxPropertyDescMaxValues);
    // The span points into the owned record, so it must not be kept across a SetDescription call.
    return {description->values, static_cast<size_t>(count)};
}

std::vector<int32_t> CameraSetting::GetValidValues() const
{
    const std::span<const int32_t> values = DescribedValues();
    return {values.begin(), values.end()};
}

bool CameraSetting::SetValue(int32_t value)
{
    const std::span<const int32_t> values = DescribedValues();
    if (values.empty()) {
        Logger::Log("SetValue: range error", kLogError);
        return false;
    }
    if (std::find(values.begin(), values.end(), value) == values.end()) {
        Logger::Log("SetValue: value out of range", kLogWarning);
        return false;
    }
    currentValue = value;
    return true;
}

// The first row with the code wins.
std::string CameraSetting::TextOf(std::span<const CodeText> table, int32_t value)
{
    const auto found = std::find_if(
        table.begin(), table.end(), [value](const CodeText& entry) { return entry.code == value; });
    return found != table.end() ? found->text : "unknown";
}
