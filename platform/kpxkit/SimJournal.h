// The record of SDK calls that tests read back: the call, the camera, the
// property or command, the value and the answer. Holds the newest entries up
// to a bound. Owned by the SimSdk and guarded by its lock.
#pragma once

#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/KpxSim.pb.h"
#include "platform/kpxkit/SimCall.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kpxsim {

class SimJournal {
public:
    // A streaming service calls the SDK about a thousand times a second; this
    // keeps well over a minute of its other calls.
    static constexpr size_t kCapacity = 100000;

    struct Entry {
        SimCall call;
        std::string serialNumber;
        uint64_t ref = 0;
        uint32_t id = 0;
        int64_t parameter = 0;
        int64_t value = 0;
        KpxError result = KPX_ERR_OK;
    };

    void Add(Entry entry);
    // Entries of the given call (all when absent) and camera (all when empty), oldest first.
    std::vector<JournalEntry> Read(std::optional<SimCall> call, const std::string& serialNumber) const;
    void Clear() { entries.clear(); }

private:
    struct Numbered {
        uint64_t sequence;
        Entry entry;
    };

    std::deque<Numbered> entries;
    uint64_t nextSequence = 1;
};

} // namespace kpxsim
