// The alpha of one pixel laid over another: 255 - (255 - a) * (255 - b) / 255,
// floored, for every pair. Built once, on first use, and shared read-only by
// every remap engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KETA {

class AlphaUnionTable {
public:
    static const AlphaUnionTable& Get();

    uint8_t operator()(uint32_t a, uint32_t b) const { return values[a * 256 + b]; }

private:
    AlphaUnionTable();

    std::vector<uint8_t> values;
};

} // namespace KETA
