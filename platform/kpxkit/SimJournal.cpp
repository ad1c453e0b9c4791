/*
 * Stores each entry under a running number and copies the matching ones into protobuf messages on
 * request. The numbers count on past dropped and cleared entries, so a reader can notice a gap.
 */
#include "platform/kpxkit/SimJournal.h"

namespace kpxsim {

void SimJournal::Add(Entry entry)
{
    // At the bound the oldest entry goes before the new one is added, so the size never passes
    // kCapacity.
    if (entries.size() == kCapacity)
        entries.pop_front();
    entries.push_back(Numbered{nextSequence++, std::move(entry)});
}

std::vector<JournalEntry> SimJournal::Read(std::optional<SimCall> call, const std::string& serialNumber) const
{
    std::vector<JournalEntry> out;
    for (const Numbered& numbered : entries) {
        const Entry& entry = numbered.entry;
        if ((call && entry.call != *call) || (!serialNumber.empty() && entry.serialNumber != serialNumber))
            continue;
        JournalEntry& record = out.emplace_back();
        record.set_sequence(numbered.sequence);
        record.set_call(std::string(SimCallName(entry.call)));
        record.set_serial_number(entry.serialNumber);
        record.set_ref(entry.ref);
        record.set_id(entry.id);
        record.set_parameter(entry.parameter);
        record.set_value(entry.value);
        record.set_result(entry.result);
    }
    return out;
}

} // namespace kpxsim
