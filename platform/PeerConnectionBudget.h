// The peer connections of all the port servers of one process, counted
// together, so that however many ports peers fill, descriptors are left for
// files, channels and events. Past its size a newcomer takes the place of a
// connection of the process that would hold the most (see PeerShares), the
// one of them with the least progress, one on the newcomer's own server
// first; one awaiting its reply goes only after all those still reading.
// One of another server is shut down here and closed by that server's
// thread on its next round; a newcomer of the process holding the most
// takes no such place (only one of its own on its server, else it is
// closed), so that a churning process never leaves descriptors waiting to
// be closed. Made with std::make_shared and shared by the process's
// servers, each on its own thread; a place is held and given back by its
// server.
#pragma once

#include "platform/Mutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>

class PeerConnectionBudget : public std::enable_shared_from_this<PeerConnectionBudget> {
public:
    // The progress of a connection whose request is whole: it is not taken.
    static constexpr uint64_t kWhole = UINT64_MAX;
    // The progress of one whose reply was left for later: taken only after
    // every connection of its process whose request is still arriving.
    static constexpr uint64_t kAwaiting = kWhole - 1;

    explicit PeerConnectionBudget(size_t connections)
        : size(connections)
    {}
    PeerConnectionBudget(const PeerConnectionBudget&) = delete;
    PeerConnectionBudget& operator=(const PeerConnectionBudget&) = delete;

    // The process's own: half the descriptor limit in force when first asked for.
    static std::shared_ptr<PeerConnectionBudget> OfProcess();

    // One connection's place, given back when destroyed: before its descriptor is closed.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        ~Place() { GiveBack(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        explicit operator bool() const { return bool(budget); }
        // How far the connection's request has come (the least is taken
        // first; kWhole once it is whole, kAwaiting while its reply is left
        // for later). Written by its server's thread alone.
        void SetProgress(uint64_t progress);

    private:
        friend class PeerConnectionBudget;
        Place(std::shared_ptr<PeerConnectionBudget> owner, uint64_t entry, std::atomic<uint64_t>* at)
            : budget(std::move(owner))
            , id(entry)
            , progress(at)
        {}
        void GiveBack();

        std::shared_ptr<PeerConnectionBudget> budget;
        uint64_t id = 0;
        std::atomic<uint64_t>* progress = nullptr;
    };

    struct Admission {
        // Empty when the newcomer is refused.
        Place place;
        // A connection of the admitting server whose place it took: that server closes it now.
        std::optional<uint64_t> taken;
    };
    // A place for a newcomer of process `pid`, connection `connection` of
    // server `server` on descriptor `fd`.
    Admission Admit(uint64_t server, uint64_t connection, int fd, pid_t pid) EXCLUDES(mutex);

    // The places held, those of connections shut down but not yet closed included.
    size_t Held() const EXCLUDES(mutex);

private:
    struct Entry {
        uint64_t server = 0;
        uint64_t connection = 0;
        int fd = -1;
        pid_t pid = 0;
        std::atomic<uint64_t> progress{0};
        // Shut down for a newcomer; its server has yet to close it.
        bool taken = false;
    };
    using Entries = std::map<uint64_t, Entry>;

    // The connection whose place a newcomer of `pid` on `server` takes; end() when it is refused.
    Entries::iterator Victim(uint64_t server, pid_t pid) REQUIRES(mutex);
    void GiveBack(uint64_t id) EXCLUDES(mutex);

    const size_t size;
    mutable Mutex mutex;
    // By arrival, so that of equal progress the oldest goes first.
    Entries entries GUARDED_BY(mutex);
    size_t takenCount GUARDED_BY(mutex) = 0;
    uint64_t nextId GUARDED_BY(mutex) = 0;
};
