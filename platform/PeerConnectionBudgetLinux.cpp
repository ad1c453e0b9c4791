#include "platform/PeerConnectionBudget.h"

#include "platform/DescriptorLimit.h"
#include "platform/PeerShares.h"

#include <sys/socket.h>
#include <utility>
#include <vector>

std::shared_ptr<PeerConnectionBudget> PeerConnectionBudget::OfProcess()
{
    // The other half stays for what the process opens itself.
    static const auto process = std::make_shared<PeerConnectionBudget>(DescriptorLimit() / 2);
    return process;
}

PeerConnectionBudget::Place::Place(Place&& other) noexcept
    : budget(std::move(other.budget))
    , id(other.id)
    , progress(std::exchange(other.progress, nullptr))
{}

PeerConnectionBudget::Place& PeerConnectionBudget::Place::operator=(Place&& other) noexcept
{
    if (this != &other) {
        GiveBack();
        budget = std::move(other.budget);
        id = other.id;
        progress = std::exchange(other.progress, nullptr);
    }
    return *this;
}

void PeerConnectionBudget::Place::SetProgress(uint64_t value)
{
    // Read by other servers' threads, under the budget's mutex, when they choose a victim.
    if (progress != nullptr)
        progress->store(value, std::memory_order_relaxed);
}

void PeerConnectionBudget::Place::GiveBack()
{
    if (budget)
        std::exchange(budget, nullptr)->GiveBack(id);
    progress = nullptr;
}

PeerConnectionBudget::Admission PeerConnectionBudget::Admit(
    uint64_t server, uint64_t connection, int fd, pid_t pid)
{
    Admission admission;
    ScopedLock lock(mutex);
    if (entries.size() - takenCount >= size) {
        const auto victim = Victim(server, pid);
        if (victim == entries.end())
            return admission;
        Entry& taken = victim->second;
        taken.taken = true;
        ++takenCount;
        // Its descriptor is open while its place is held: the entry goes before the close.
        if (taken.server == server)
            admission.taken = taken.connection;
        else
            shutdown(taken.fd, SHUT_RDWR);
    }
    const uint64_t id = nextId++;
    Entry& entry = entries[id];
    entry.server = server;
    entry.connection = connection;
    entry.fd = fd;
    entry.pid = pid;
    admission.place = Place(shared_from_this(), id, &entry.progress);
    return admission;
}

PeerConnectionBudget::Entries::iterator PeerConnectionBudget::Victim(uint64_t server, pid_t pid)
{
    // Progress of a request still arriving stays far below it. Those go
    // first, then those awaiting their replies; of each, a connection of
    // the asking server, closed at once, before one another server must close.
    constexpr uint64_t kElsewhere = uint64_t(1) << 62;
    constexpr uint64_t kAwaitingRank = kElsewhere * 2;
    std::vector<PeerShares::Holder> holders;
    for (const auto& [id, entry] : entries) {
        const uint64_t progress = entry.progress.load(std::memory_order_relaxed);
        if (entry.taken || progress == kWhole)
            continue;
        const uint64_t rank
            = (progress == kAwaiting ? kAwaitingRank : progress) + (entry.server != server ? kElsewhere : 0);
        holders.push_back(PeerShares::Holder{entry.pid, 1, rank, id});
    }
    const std::optional<uint64_t> victim = PeerShares::Choose(holders, pid, 1);
    const auto at = victim ? entries.find(*victim) : entries.end();
    // A process that holds the most gives up a place for itself only on the
    // same server: its churn never leaves descriptors waiting to be closed.
    if (at != entries.end() && at->second.pid == pid && at->second.server != server)
        return entries.end();
    return at;
}

size_t PeerConnectionBudget::Held() const
{
    ScopedLock lock(mutex);
    return entries.size();
}

void PeerConnectionBudget::GiveBack(uint64_t id)
{
    ScopedLock lock(mutex);
    const auto at = entries.find(id);
    if (at == entries.end())
        return;
    if (at->second.taken)
        --takenCount;
    entries.erase(at);
}
