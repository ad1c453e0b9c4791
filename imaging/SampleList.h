// The tables of one remap engine list: entries grouped per (target, source)
// pair into buckets, so a worker reads one source and writes one target, and
// buckets grouped into passes that are drawn one after another.
#pragma once

#include "imaging/SampleEntry.h"
#include "imaging/SampleSpan.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KETA {

struct SampleBucket {
    std::vector<SampleEntry> entries;

    void Append(const SampleEntry& entry);
};

// Buckets indexed by target index * 256 + source index, of entries and of
// spans (a pipeline compiles into spans).
struct SamplePass {
    std::vector<SampleBucket> buckets;
    std::vector<std::vector<SampleSpan>> spans;
};

struct SampleList {
    std::vector<SamplePass> passes;
    // Entries per worker thread.
    size_t chunk = 65536;
    // 0, or the reduction level (1 to 4) of box entries; the last registration sets it.
    int32_t kind = 0;

    void Add(size_t key, size_t pass, const SampleEntry& entry);
    // Joins `span` to the bucket's last span when it continues it.
    void AddSpan(size_t key, size_t pass, const SampleSpan& span);
    void Clear();
};

} // namespace KETA
