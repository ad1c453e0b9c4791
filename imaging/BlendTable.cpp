/*
 * Fills the shared blend table in one sequential pass; the loops nest alpha, foreground,
 * background because the lookup's index puts alpha highest and background lowest.
 */
#include "imaging/BlendTable.h"

namespace KETA {

const BlendTable& BlendTable::Get()
{
    static const BlendTable table;
    return table;
}

BlendTable::BlendTable()
    : values(size_t{1} << 24)
{
    uint8_t* out = values.data();
    for (uint32_t a = 0; a < 256; ++a) {
        for (uint32_t f = 0; f < 256; ++f) {
            const uint32_t front = a * f;
            for (uint32_t b = 0; b < 256; ++b)
                *out++ = static_cast<uint8_t>((front + (255 - a) * b) / 255);
        }
    }
}

} // namespace KETA
