// The record of a simulation's calls that tests read back: every entry gets
// the next sequence number, and the newest entries are kept up to a bound.
// `Entry` is the simulation's own record of one call. Owned by the simulation
// and guarded by its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

template <typename Entry> class SimJournal {
public:
    // A streaming service calls a device about a thousand times a second;
    // this keeps well over a minute of it.
    static constexpr size_t kCapacity = 100000;

    struct Numbered {
        uint64_t sequence;
        Entry entry;
    };

    void Add(Entry entry)
    {
        if (entries.size() == kCapacity)
            entries.pop_front();
        entries.push_back(Numbered{nextSequence++, std::move(entry)});
    }

    // The entries `keep` holds to, oldest first.
    template <typename Keep> std::vector<Numbered> Read(const Keep& keep) const
    {
        std::vector<Numbered> found;
        for (const Numbered& numbered : entries) {
            if (keep(numbered.entry))
                found.push_back(numbered);
        }
        return found;
    }

    void Clear() { entries.clear(); }

private:
    std::deque<Numbered> entries;
    uint64_t nextSequence = 1;
};

} // namespace sim
