/*
 * Sums what the holders have by process, counting the asker's ask as already held, then takes the
 * lowest-ranked holder of the process with the largest sum.
 */
#include "platform/PeerShares.h"

#include <map>

std::optional<uint64_t> PeerShares::Choose(const std::vector<Holder>& holders, pid_t asker, size_t ask)
{
    std::map<pid_t, size_t> held{{asker, ask}};
    for (const Holder& holder : holders)
        held[holder.pid] += holder.amount;
    pid_t heaviest = asker;
    size_t most = held[asker];
    for (const auto& [pid, amount] : held) {
        // Strictly more: an asker holding 2 and asking 1 ties another's 3 and stays heaviest.
        if (amount > most) {
            heaviest = pid;
            most = amount;
        }
    }
    const Holder* taken = nullptr;
    for (const Holder& holder : holders) {
        if (holder.pid == heaviest && (taken == nullptr || holder.rank < taken->rank))
            taken = &holder;
    }
    return taken != nullptr ? std::optional(taken->id) : std::nullopt;
}
