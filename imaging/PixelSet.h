// An ordered set of pixel indices, kept as one bit per pixel: compiling a 4K
// output inserts millions of them, which a tree would make slow and large.
// Owned by a remap engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KETA {

struct PixelRun {
    uint32_t first = 0;
    uint32_t count = 0;
};

class PixelSet {
public:
    void Insert(uint32_t pixel);
    void InsertRange(uint32_t first, uint32_t count);
    void Clear() { words.clear(); }
    // Every member, ascending.
    std::vector<uint32_t> Members() const;
    // Every member, ascending, as runs of consecutive pixels.
    std::vector<PixelRun> Runs() const;

private:
    std::vector<uint64_t> words;
};

} // namespace KETA
