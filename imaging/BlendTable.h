// A colour byte of a sample of alpha a laid over a background byte:
// (a * foreground + (255 - a) * background) / 255, floored, for every triple
// (16 MiB). Built once, on first use, and shared read-only by every remap engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KETA {

class BlendTable {
public:
    static const BlendTable& Get();

    uint8_t operator()(uint32_t alpha, uint32_t foreground, uint32_t background) const
    {
        return values[(alpha << 16) | (foreground << 8) | background];
    }

private:
    BlendTable();

    std::vector<uint8_t> values;
};

} // namespace KETA
