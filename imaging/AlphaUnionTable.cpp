/*
 * Fills a 64 KiB table so that combining two alphas takes a lookup, not a division.
 */
#include "imaging/AlphaUnionTable.h"

namespace KETA {

const AlphaUnionTable& AlphaUnionTable::Get()
{
    static const AlphaUnionTable table;
    return table;
}

AlphaUnionTable::AlphaUnionTable()
    : values(256 * 256)
{
    for (uint32_t a = 0; a < 256; ++a) {
        // The quotient is floored, so the alpha rounds up: 128 and 128 give 255 - 63 = 192.
        for (uint32_t b = 0; b < 256; ++b)
            values[a * 256 + b] = static_cast<uint8_t>(255 - (255 - a) * (255 - b) / 255);
    }
}

} // namespace KETA
