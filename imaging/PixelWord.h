// One 4-byte pixel read or written as a 32-bit word (R in the low byte), at
// any alignment: what every remap loop uses to touch a pixel.
#pragma once

#include <cstdint>
#include <cstring>

namespace KETA {

inline uint32_t LoadPixel(const uint8_t* data, int64_t pixel)
{
    uint32_t v;
    std::memcpy(&v, data + pixel * 4, 4);
    return v;
}

inline void StorePixel(uint8_t* data, int64_t pixel, uint32_t v)
{
    std::memcpy(data + pixel * 4, &v, 4);
}

} // namespace KETA
