// The record of calls into the simulated capture layer and of its deliveries,
// which tests read back. Keeps the newest entries up to a bound. Owned by the
// SimCaptureSystem and guarded by its lock.
#pragma once

#include "platform/capturesim/CaptureSim.pb.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace capturesim {

class SimCaptureJournal {
public:
    // A minute of several devices delivering at 120 frames a second, and more.
    static constexpr size_t kCapacity = 100000;

    void Add(const std::string& call, const std::string& device, uint64_t session, int64_t value, bool ok);
    // Entries of that call and device (empty texts: all), oldest first.
    std::vector<JournalEntry> Read(const std::string& call, const std::string& device) const;
    void Clear() { entries.clear(); }

private:
    std::deque<JournalEntry> entries;
    uint64_t nextSequence = 1;
};

} // namespace capturesim
