/*
 * Appends numbered entries to a bounded queue and copies out those that match a filter. It does no
 * locking of its own.
 */
#include "platform/capturesim/SimCaptureJournal.h"

namespace capturesim {

void SimCaptureJournal::Add(
    const std::string& call, const std::string& device, uint64_t session, int64_t value, bool ok)
{
    JournalEntry entry;
    // Numbering goes on after Clear and after old entries are dropped, so a gap shows that entries
    // are gone.
    entry.set_sequence(nextSequence++);
    entry.set_call(call);
    entry.set_device(device);
    entry.set_session(session);
    entry.set_value(value);
    entry.set_ok(ok);
    entries.push_back(std::move(entry));
    // Entry 100001 pushes out the oldest one.
    if (entries.size() > kCapacity)
        entries.pop_front();
}

std::vector<JournalEntry> SimCaptureJournal::Read(const std::string& call, const std::string& device) const
{
    std::vector<JournalEntry> found;
    for (const JournalEntry& entry : entries) {
        if ((call.empty() || entry.call() == call) && (device.empty() || entry.device() == device))
            found.push_back(entry);
    }
    return found;
}

} // namespace capturesim
