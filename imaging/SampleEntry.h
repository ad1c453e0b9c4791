// One sample of a remap table: the target pixel, and the source pixels and
// 8-bit weights it is drawn from. Millions of these make up a compiled scene,
// so the record stays 16 bytes.
#pragma once

#include <array>
#include <cstdint>

namespace KETA {

// Bilinear sample: weights of the base (heaviest), diagonal, row and column
// taps, summing to 256; taps at base, base + offset1, base + offset2 and
// base + offset1 + offset3.
// Box entry: base is the block's top-left pixel, offset1 the source stride in
// pixels, offset2 and offset3 the block's width and height.
struct SampleEntry {
    uint32_t target = 0;
    std::array<uint8_t, 4> weights{};
    uint32_t base = 0;
    int16_t offset1 = 0;
    int8_t offset2 = 0;
    int8_t offset3 = 0;
};

static_assert(sizeof(SampleEntry) == 16);

} // namespace KETA
