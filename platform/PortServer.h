// The serving side of one named port: claims the name by binding it (a second
// server on a live name fails) and serves every connection at once, reading
// each request as its bytes arrive, so a stalled or slow peer delays nobody
// else; whole requests reach the callout one at a time, in arrival order. A
// callout may leave its reply for later (ReplyLater), and the requests after it
// are served meanwhile. Owned by whoever serves the name; the name is free
// again once it is destroyed.
#pragma once

#include "platform/PeerConnectionBudget.h"
#include "platform/PendingReply.h"
#include "platform/PortRequestReader.h"
#include "platform/PortWire.h"
#include "platform/RequestBufferPool.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class PortServer {
public:
    // The reply data, or nullopt for "no reply data".
    using Reply = std::optional<std::vector<uint8_t>>;
    using Callout = std::function<Reply(int32_t messageId, const uint8_t* data, size_t length)>;
    // The same, handed the request's bytes to keep (null for an empty
    // request), so that a callout that holds on to them copies nothing.
    using TakingCallout
        = std::function<Reply(int32_t messageId, RequestBufferPool::Buffer data, size_t length)>;

    // `callout` as a TakingCallout that lends it the bytes for the call.
    static TakingCallout Lending(Callout callout);
    // Called by a callout while it runs: its exchange is answered through the
    // PendingReply, whatever the callout returns, and waits for it without a
    // time-out of the server's (its holder bounds it). Empty outside a callout
    // (and when the system gives no descriptor to wait for it with).
    static PendingReply ReplyLater();

    // What a server lets its peers hold, shared fairly by peer process
    // (PeerShares): a process that churns or fills a port takes only from
    // itself, never from one within its fair share.
    struct Limits {
        // Connections served at once. A newcomer to a full server takes the
        // place of a connection of the process that would hold the most, the
        // newcomer's own counted with it: of those, the one with the least
        // progress, one without a whole header (the oldest first), else the
        // one that has sent the fewest request bytes, else the oldest one
        // awaiting a reply left for later (that reply, once it comes, is
        // dropped). When that process has none of these, the newcomer is closed.
        size_t maxConnections = 128;
        // Request bytes held over all connections; a request that would grow
        // past it closes the largest holder of the process holding the most,
        // the asker's own counted with its growth (it may be the asker itself).
        size_t requestBytes = size_t(512) * 1024 * 1024;
        // From a connection's arrival to its request's whole header.
        std::chrono::milliseconds headerTimeout = std::chrono::seconds(2);
        // The largest request buffer kept, once the callout recycled it and
        // its holder freed it, to receive a later request of its length
        // into; 0 keeps none. One buffer is kept at a time.
        size_t keptBuffer = 0;
        // The connections of every server of the process, counted together;
        // none for the process's own.
        std::shared_ptr<PeerConnectionBudget> peerBudget;
    };

    PortServer() = default;
    explicit PortServer(const Limits& given)
        : limits(given)
    {}
    PortServer(PortServer&&) = default;
    PortServer& operator=(PortServer&&) = default;

    // False when the name is served already (by this or another process) or empty.
    bool Claim(const std::string& portName);
    bool IsClaimed() const { return bool(listener); }
    // Readable whenever there is something to serve: a new connection, bytes of
    // a request or room for a reply, or a time-out; for a run loop to watch.
    int Fd() const { return events.Get(); }

    // Serves what is ready and returns without waiting: accepts waiting
    // connections of this user, reads what has arrived of each request, passes
    // every complete request to `callout` (in the order the requests completed)
    // and sends what fits of each reply; closes connections whose header, read
    // or reply has taken longer than its time-out. Once `interruptFd` (or -1)
    // is readable, no further callout starts.
    void ServeOne(const Callout& callout, int interruptFd);
    void ServeOne(const TakingCallout& callout, int interruptFd);

    // Connections open, and the memory held for the requests still arriving:
    // what their peers actually sent, whatever their headers claim.
    size_t ConnectionCount() const { return connections.size(); }
    size_t BufferedBytes() const;
    // The bytes of the buffer kept for the next request (0 for none).
    size_t KeptBytes() const { return buffers ? buffers->KeptBytes() : 0; }

private:
    struct Connection {
        UniqueFd fd;
        // After the descriptor: the place is given back before it closes.
        PeerConnectionBudget::Place place;
        pid_t peer = 0;
        PortWire::Clock::time_point arrival;
        PortWire::Clock::time_point deadline;
        PortRequestReader request;
        bool replying = false;
        // Its callout left the reply for later: neither read nor timed out,
        // but taken for a newcomer after those still reading.
        bool awaiting = false;
        std::vector<uint8_t> reply;
        size_t replySent = 0;
    };
    using Connections = std::map<uint64_t, Connection>;

    // Reads or sends what a ready connection allows; closes it when it is done with.
    void ServeReady(uint64_t id);
    void TimerFired();
    void AcceptWaiting();
    // Watches the listener again once its pause is over; true when it did.
    bool ResumeAccepting(PortWire::Clock::time_point now);
    // Makes room for a newcomer of process `peer` when full; false when it is to be closed.
    bool MakeRoomForNewcomer(pid_t peer);
    // A place in the process's budget for the newcomer `id`; false when it is to be closed.
    bool Admit(uint64_t id, Connection& connection);
    // False when the connection is done with (closed, broken, refused or
    // over the budget).
    bool ReadArrived(uint64_t id, Connection& connection);
    // Closes other connections until `id` may allocate `extra` bytes more for
    // its request; false when it is the one to close.
    bool FitInBudget(uint64_t id, size_t extra);
    size_t RequestBytes() const;
    bool SendReply(Connection& connection);
    void Answer(const TakingCallout& callout, uint64_t id, Connection& connection);
    // The reply goes out from now on.
    void StartReply(uint64_t id, Connection& connection, const Reply& reply);
    // The replies left for later that have come.
    void DeliverPosted();
    void Watch(uint64_t id, int fd, uint32_t interest, bool added);
    void ArmTimer();

    static uint64_t NewServerId();

    Limits limits;
    // This server among those that share the budget.
    uint64_t serverId = NewServerId();
    // Made with the claim when the limits keep a buffer; shared with the
    // buffers handed out, which may outlive the server.
    std::shared_ptr<RequestBufferPool> buffers;
    UniqueFd listener;
    // epoll over the listener, every connection and the time-out timer.
    UniqueFd events;
    UniqueFd timer;
    // Where replies left for later arrive, once one was.
    std::shared_ptr<PendingReply::Mailbox> mailbox;
    // The deadline the timer is set to; nothing while it is not set.
    std::optional<PortWire::Clock::time_point> armed;
    // While the process is out of descriptors, the listener is not watched
    // until then: a waiting newcomer would keep it readable for good.
    std::optional<PortWire::Clock::time_point> acceptPaused;
    // By arrival, so complete requests are answered in that order.
    Connections connections;
    uint64_t nextId = 0;
};
