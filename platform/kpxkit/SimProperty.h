// One property of a simulated camera (type, value bytes, allowed values,
// access) and the table every simulated camera starts from.
#pragma once

#include "platform/kpxkit/KPXKIT.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kpxsim {

struct SimProperty {
    KpxDataType type = kKpxDataType_UInt32;
    // The value, exactly as long as the property's size.
    std::vector<uint8_t> bytes;
    // The description's values; empty when any value of the type is taken.
    std::vector<int32_t> allowed;
    bool readOnly = false;

    static SimProperty Integer(
        KpxDataType type, int64_t value, std::vector<int32_t> allowed = {}, bool readOnly = false);
    static SimProperty Text(const std::string& text, bool readOnly);

    // A 4-byte integer; a property of another size holds raw bytes only.
    bool IsInteger() const
    {
        return (type == kKpxDataType_Int32 || type == kKpxDataType_UInt32) && bytes.size() == 4;
    }
    // The 4-byte value read as the property's type.
    int64_t IntValue() const;
    // False when `value` does not fit the type.
    bool FitsType(int64_t value) const;
    void SetInt(int64_t value);
    // A write from the host: the zoom position below the position count, or
    // one of the allowed values.
    bool Allows(KpxPropertyID id, int64_t value) const;
};

using PropertyTable = std::map<KpxPropertyID, SimProperty>;

// The eight settings, the recording, live-view, clock and serial-number
// properties, and the lens barrel for models that open it by remote shooting.
PropertyTable DefaultProperties(const std::string& modelName, const std::string& serialNumber);

// Models whose names begin so start live view through remote shooting.
bool OpensLensByRemoteShooting(const std::string& modelName);

} // namespace kpxsim
