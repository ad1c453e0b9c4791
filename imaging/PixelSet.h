// An ordered set of pixel indices, kept as one bit per pixel: compiling a 4K
// output inserts millions of them, which a tree would make slow and large.
// Owned by a remap engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KETA {

class PixelSet {
public:
    void Insert(uint32_t pixel);
    void Clear() { words.clear(); }
    // Every member, ascending.
    std::vector<uint32_t> Members() const;

private:
    std::vector<uint64_t> words;
};

} // namespace KETA
