/*
 * Keeps property values as raw bytes and builds the table of them that a camera starts with.
 * Integer and Text make the entries, while IntValue and SetInt move a number between the 4 bytes
 * and an int64_t, which is wide enough for both the signed and the unsigned type. SetInt checks
 * nothing, so a caller asks FitsType and Allows first.
 */
#include "platform/kpxkit/SimProperty.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kpxsim {
namespace {

// The last value is included when a step lands on it: Range(2500, 10000, 100) gives 76 values. The
// step must be above zero for the loop to end.
std::vector<int32_t> Range(int32_t first, int32_t last, int32_t step)
{
    std::vector<int32_t> values;
    for (int32_t value = first; value <= last; value += step)
        values.push_back(value);
    return values;
}

} // namespace

SimProperty SimProperty::Integer(KpxDataType type, int64_t value, std::vector<int32_t> allowed, bool readOnly)
{
    SimProperty property;
    property.type = type;
    // SetInt copies into storage that is already there, so the 4 bytes must exist before it runs.
    property.bytes.resize(4);
    property.allowed = std::move(allowed);
    property.readOnly = readOnly;
    property.SetInt(value);
    return property;
}

SimProperty SimProperty::Text(const std::string& text, bool readOnly)
{
    SimProperty property;
    property.type = kKpxDataType_String;
    property.bytes.assign(text.begin(), text.end());
    // The closing zero counts in the size: a text of 5 characters takes 6 bytes.
    property.bytes.push_back(0);
    property.readOnly = readOnly;
    return property;
}

// Reads 4 bytes unchecked, so it needs IsInteger to hold. Four bytes of 0xFF give -1 for Int32 and
// 4294967295 for UInt32.
int64_t SimProperty::IntValue() const
{
    if (type == kKpxDataType_Int32) {
        int32_t value;
        std::memcpy(&value, bytes.data(), 4);
        return value;
    }
    uint32_t value;
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

bool SimProperty::FitsType(int64_t value) const
{
    if (type == kKpxDataType_Int32)
        return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
    return value >= 0 && value <= std::numeric_limits<uint32_t>::max();
}

void SimProperty::SetInt(int64_t value)
{
    // Keeps the low 32 bits: -1 becomes 0xFFFFFFFF, which IntValue turns back into -1 for Int32.
    const uint32_t word = static_cast<uint32_t>(value);
    std::memcpy(bytes.data(), &word, 4);
}

bool SimProperty::Allows(KpxPropertyID id, int64_t value) const
{
    if (allowed.empty())
        return true;
    // For zoom the list holds one count, not the positions: {10} admits 0 to 9 and refuses 10.
    if (id == kKpxPropID_Zoom)
        return value >= 0 && value < allowed[0];
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool OpensLensByRemoteShooting(const std::string& modelName)
{
    // A search that may start only at position 0 is a prefix test.
    return modelName.rfind("Movrin Pivra", 0) == 0;
}

PropertyTable DefaultProperties(const std::string& modelName, const std::string& serialNumber)
{
    PropertyTable table;
    table[kKpxPropID_RecordingSetup] = SimProperty::Integer(kKpxDataType_UInt32, 0);
    table[kKpxPropID_SerialNumber] = SimProperty::Text(serialNumber, true);
    table[kKpxPropID_PictureStyle] = SimProperty::Integer(
        kKpxDataType_UInt32, 0x81, {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x21, 0x22, 0x23});
    table[kKpxPropID_ISOSpeed] = SimProperty::Integer(
        kKpxDataType_UInt32, 0, {0, 72, 75, 77, 80, 83, 85, 88, 91, 93, 96, 99, 101, 104, 107, 109, 112});
    table[kKpxPropID_Av] = SimProperty::Integer(kKpxDataType_UInt32, 0x30,
        {0x20, 0x23, 0x25, 0x28, 0x2B, 0x2D, 0x30, 0x33, 0x35, 0x38, 0x3B, 0x3D, 0x40, 0x43, 0x45, 0x48, 0x4B,
            0x4D, 0x50, 0x53, 0x55, 0x58});
    table[kKpxPropID_Tv] = SimProperty::Integer(kKpxDataType_UInt32, 0x68,
        {0x60, 0x63, 0x65, 0x68, 0x6B, 0x6D, 0x70, 0x73, 0x75, 0x78, 0x7B, 0x7D, 0x80, 0x83, 0x85, 0x88, 0x8B,
            0x8D, 0x90, 0x93, 0x95, 0x98});
    table[kKpxPropID_ExposureCompensation] = SimProperty::Integer(kKpxDataType_UInt32, 0x00,
        {0xE8, 0xEB, 0xED, 0xF0, 0xF3, 0xF5, 0xF8, 0xFB, 0xFD, 0x00, 0x03, 0x05, 0x08, 0x0B, 0x0D, 0x10, 0x13,
            0x15, 0x18});
    table[kKpxPropID_WhiteBalance]
        = SimProperty::Integer(kKpxDataType_Int32, 0, {0, 1, 2, 3, 4, 5, 8, 9, 23});
    table[kKpxPropID_ColorTemperature]
        = SimProperty::Integer(kKpxDataType_UInt32, 5200, Range(2500, 10000, 100));
    table[kKpxPropID_Zoom] = SimProperty::Integer(kKpxDataType_UInt32, 0, {10});
    table[kKpxPropID_EvfOutputDevice] = SimProperty::Integer(kKpxDataType_UInt32, 0);
    table[kKpxPropID_Record] = SimProperty::Integer(kKpxDataType_UInt32, 0, {0, 4});
    table[kKpxPropID_TimeZone] = SimProperty::Integer(kKpxDataType_Int32, 0);
    table[kKpxPropID_SummerTimeSetting] = SimProperty::Integer(kKpxDataType_UInt32, 0, {0, 1});

    SimProperty clock;
    clock.type = kKpxDataType_Struct;
    // A struct is not an integer property, so IntValue and SetInt are not meant for it.
    clock.bytes.assign(28, 0);
    table[kKpxPropID_UTCTime] = clock;

    if (OpensLensByRemoteShooting(modelName))
        table[kKpxPropID_LensBarrel] = SimProperty::Integer(kKpxDataType_UInt32, 0, {0, 1}, true);
    return table;
}

} // namespace kpxsim
