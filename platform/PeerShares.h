// What each peer process holds of one bound (a server's connections or
// request bytes, the connections of all the process's servers), to choose
// whose to take when the bound is reached: the process that would hold the
// most, the asking process counted with what it asks for. A tie goes to the
// asker, so no process loses for the sake of one that would then hold as
// much: a process within its fair share keeps what it has, and one that
// churns or fills a port takes only from itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

class PeerShares {
public:
    struct Holder {
        pid_t pid;
        // What it holds of the bound.
        size_t amount;
        // Within its process, the lowest is taken first; ties go to the earlier holder.
        uint64_t rank;
        uint64_t id;
    };

    // The holder to take for `asker`'s `ask` more; nothing when the process
    // to take from is the asker's and holds nothing to take.
    static std::optional<uint64_t> Choose(const std::vector<Holder>& holders, pid_t asker, size_t ask);
};
