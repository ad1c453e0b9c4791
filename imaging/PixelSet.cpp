#include "imaging/PixelSet.h"

#include <algorithm>
#include <bit>

namespace KETA {

void PixelSet::Insert(uint32_t pixel)
{
    const size_t word = pixel / 64;
    if (word >= words.size())
        words.resize(std::max(word + 1, words.size() * 2));
    words[word] |= uint64_t{1} << (pixel % 64);
}

std::vector<uint32_t> PixelSet::Members() const
{
    size_t count = 0;
    for (uint64_t w : words)
        count += static_cast<size_t>(std::popcount(w));
    std::vector<uint32_t> members;
    members.reserve(count);
    for (size_t i = 0; i < words.size(); ++i) {
        for (uint64_t w = words[i]; w != 0; w &= w - 1)
            members.push_back(static_cast<uint32_t>(i * 64 + static_cast<size_t>(std::countr_zero(w))));
    }
    return members;
}

} // namespace KETA
