/*
 * Keeps pixel p as bit p % 64 of word p / 64, so inserting twice changes nothing. Inserts grow the
 * words; both readers scan them upwards, which gives ascending order without sorting.
 */
#include "imaging/PixelSet.h"

#include <algorithm>
#include <bit>

namespace KETA {

void PixelSet::Insert(uint32_t pixel)
{
    const size_t word = pixel / 64;
    // At least doubling keeps repeated growth cheap when pixels arrive in ascending order.
    if (word >= words.size())
        words.resize(std::max(word + 1, words.size() * 2));
    words[word] |= uint64_t{1} << (pixel % 64);
}

void PixelSet::InsertRange(uint32_t first, uint32_t count)
{
    if (count == 0)
        return;
    // Summed in 64 bits, since first + count may pass the 32-bit range.
    const uint64_t end = uint64_t{first} + count;
    const auto lastWord = static_cast<size_t>((end - 1) / 64);
    if (lastWord >= words.size())
        words.resize(std::max(lastWord + 1, words.size() * 2));
    for (uint64_t p = first; p < end;) {
        const size_t word = static_cast<size_t>(p / 64);
        const uint64_t bit = p % 64;
        const uint64_t n = std::min<uint64_t>(64 - bit, end - p);
        // First 60, count 10 sets bits 60 to 63, then bits 0 to 5 of the next word. A full word is
        // separate because shifting by 64 is undefined.
        const uint64_t mask = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << bit;
        words[word] |= mask;
        p += n;
    }
}

std::vector<PixelRun> PixelSet::Runs() const
{
    std::vector<PixelRun> runs;
    for (size_t i = 0; i < words.size(); ++i) {
        for (uint64_t w = words[i]; w != 0;) {
            const auto start = static_cast<uint32_t>(std::countr_zero(w));
            const auto length = static_cast<uint32_t>(std::countr_one(w >> start));
            const auto first = static_cast<uint32_t>(i * 64) + start;
            // Joins runs across words: pixels 63 and 64 become {63, 2}.
            if (!runs.empty() && runs.back().first + runs.back().count == first)
                runs.back().count += length;
            else
                runs.push_back({first, length});
            // A run reaching bit 63 leaves nothing above it.
            w = length + start >= 64 ? 0 : w & ~(((uint64_t{1} << length) - 1) << start);
        }
    }
    return runs;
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
