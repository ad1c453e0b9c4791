/*
 * Grows passes and buckets on demand, so keys and passes may come in any order and gaps stay
 * empty. Entries and spans sit in separate bucket arrays of a pass, each sized by its own largest
 * key.
 */
#include "imaging/SampleList.h"

#include <algorithm>

namespace KETA {

namespace {
// Compiling one 4K source appends eight million entries: growing by at least
// this much, and by doubling beyond it, keeps the copies few.
constexpr size_t kMinimumGrowth = 200000;
} // namespace

void SampleBucket::Append(const SampleEntry& entry)
{
    // Capacity goes from 0 to at least 200000, then 400000, then 800000.
    if (entries.size() == entries.capacity())
        entries.reserve(entries.capacity() + std::max(kMinimumGrowth, entries.capacity()));
    entries.push_back(entry);
}

void SampleList::Add(size_t key, size_t pass, const SampleEntry& entry)
{
    if (passes.size() <= pass)
        passes.resize(pass + 1);
    std::vector<SampleBucket>& buckets = passes[pass].buckets;
    if (buckets.size() <= key)
        buckets.resize(key + 1);
    buckets[key].Append(entry);
}

void SampleList::AddSpan(size_t key, size_t pass, const SampleSpan& span)
{
    if (passes.size() <= pass)
        passes.resize(pass + 1);
    std::vector<std::vector<SampleSpan>>& buckets = passes[pass].spans;
    if (buckets.size() <= key)
        buckets.resize(key + 1);
    std::vector<SampleSpan>& spans = buckets[key];
    if (!spans.empty()) {
        SampleSpan& last = spans.back();
        // Only the last span is tried, so spans must arrive in order to join: target 100, column
        // 20, count 8 takes one at target 108, column 28.
        if (last.row == span.row && last.target + last.count == span.target
            && last.column + last.count == span.column) {
            last.count += span.count;
            return;
        }
    }
    spans.push_back(span);
}

void SampleList::Clear()
{
    passes.clear();
    kind = 0;
}

} // namespace KETA
