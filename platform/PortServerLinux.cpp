#include "platform/PortServer.h"

#include "platform/PeerShares.h"
#include "platform/PortTransport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using PortWire::Clock;

// The timer's id in the epoll set; connections count up from 0.
constexpr uint64_t kTimerId = UINT64_MAX;
constexpr uint64_t kListenerId = UINT64_MAX - 1;
constexpr uint64_t kMailboxId = UINT64_MAX - 2;
// Connections taken in one round, before the bytes of all are read again: a
// newcomer's first bytes are read before many later ones can push it out.
constexpr size_t kAcceptsPerRound = 16;
// Ready descriptors taken in one round; more stay ready for the next.
constexpr size_t kEventsPerRound = 64;
// How long the listener rests when an accept found no descriptor free.
constexpr std::chrono::milliseconds kAcceptPause(50);

bool IsReadable(int fd)
{
    if (fd < 0)
        return false;
    pollfd wanted{fd, POLLIN, 0};
    return poll(&wanted, 1, 0) > 0 && (wanted.revents & POLLIN) != 0;
}

// Bytes that have arrived on the socket and wait to be read.
size_t WaitingBytes(int fd)
{
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? size_t(waiting) : 0;
}

// Nothing to read: whether the peer has closed its end, or is only silent.
bool IsOpen(int fd)
{
    uint8_t byte = 0;
    for (;;) {
        const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

timespec ToTimespec(Clock::time_point when)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // 0 would disarm the timer.
    const auto at = std::max<int64_t>(ns, 1);
    return timespec{time_t(at / 1000000000), long(at % 1000000000)};
}

bool IsReading(const auto& connection)
{
    return !connection.replying && !connection.awaiting
        && connection.request.GetState() == PortRequestReader::State::Reading;
}

// The exchange whose callout runs on this thread, for ReplyLater.
struct Answering {
    PortServer* server = nullptr;
    uint64_t id = 0;
    bool later = false;
};
thread_local Answering* answering = nullptr;

// Makes `current` the exchange of this thread while it lives.
class AnsweringScope {
public:
    explicit AnsweringScope(Answering& current)
        : outer(std::exchange(answering, &current))
    {}
    ~AnsweringScope() { answering = outer; }
    AnsweringScope(const AnsweringScope&) = delete;
    AnsweringScope& operator=(const AnsweringScope&) = delete;

private:
    Answering* const outer;
};
// A whole header, then the request bytes sent; one awaiting its reply goes
// after every request still arriving, and one being answered is never taken.
uint64_t Progress(const auto& connection)
{
    if (connection.awaiting)
        return PeerConnectionBudget::kAwaiting;
    if (!IsReading(connection))
        return PeerConnectionBudget::kWhole;
    return connection.request.HasHeader() ? 1 + connection.request.Received() : 0;
}

} // namespace

uint64_t PortServer::NewServerId()
{
    static std::atomic<uint64_t> next{0};
    return next++;
}

bool PortServer::Claim(const std::string& portName)
{
    connections.clear();
    listener.Close();
    armed.reset();
    acceptPaused.reset();
    if (portName.empty())
        return false;
    UniqueFd candidate(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!candidate)
        return false;
    sockaddr_un address{};
    socklen_t length = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &length);
    // Binding is the claim: it fails with EADDRINUSE while another server lives.
    if (bind(candidate.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        return false;
    if (listen(candidate.Get(), SOMAXCONN) != 0)
        return false;
    events = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    timer = UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    // Made by the first reply left for later: most servers never need one.
    mailbox.reset();
    if (!events || !timer)
        return false;
    listener = std::move(candidate);
    if (!limits.peerBudget)
        limits.peerBudget = PeerConnectionBudget::OfProcess();
    if (limits.keptBuffer > 0 && !buffers)
        buffers = RequestBufferPool::Make(limits.keptBuffer);
    Watch(kListenerId, listener.Get(), EPOLLIN, true);
    Watch(kTimerId, timer.Get(), EPOLLIN, true);
    return true;
}

size_t PortServer::BufferedBytes() const
{
    size_t bytes = 0;
    for (const auto& [id, connection] : connections)
        bytes += connection.request.BufferedBytes() + connection.reply.capacity();
    return bytes;
}

size_t PortServer::RequestBytes() const
{
    size_t bytes = 0;
    for (const auto& [id, connection] : connections)
        bytes += connection.request.BufferedBytes();
    return bytes;
}

PortServer::TakingCallout PortServer::Lending(Callout callout)
{
    return [callout = std::move(callout)](int32_t messageId, RequestBufferPool::Buffer data, size_t length) {
        return callout ? callout(messageId, data.get(), length) : Reply();
    };
}

PendingReply PortServer::ReplyLater()
{
    if (answering == nullptr || answering->later)
        return {};
    PortServer& server = *answering->server;
    if (!server.mailbox) {
        server.mailbox = PendingReply::Mailbox::Make();
        if (!server.mailbox)
            return {};
        server.Watch(kMailboxId, server.mailbox->Fd(), EPOLLIN, true);
    }
    answering->later = true;
    return PendingReply(server.mailbox, answering->id);
}

void PortServer::ServeOne(const Callout& callout, int interruptFd)
{
    ServeOne(Lending(callout), interruptFd);
}

void PortServer::ServeOne(const TakingCallout& callout, int interruptFd)
{
    if (!listener)
        return;
    // Only what is ready is touched: silent connections cost no system call a round.
    std::array<epoll_event, kEventsPerRound> ready{};
    const int count = epoll_wait(events.Get(), ready.data(), int(ready.size()), 0);
    bool newcomers = ResumeAccepting(Clock::now());
    for (int i = 0; i < count; ++i) {
        const uint64_t id = ready[size_t(i)].data.u64;
        if (id == kListenerId)
            newcomers = true;
        else if (id == kTimerId)
            TimerFired();
        else if (id == kMailboxId)
            DeliverPosted();
        else
            ServeReady(id);
    }
    // After the others' bytes, so that what they brought counts before anyone makes room.
    if (newcomers)
        AcceptWaiting();
    // In arrival order, one at a time; a request read meanwhile waits for the next round.
    for (auto at = connections.begin(); at != connections.end();) {
        Connection& connection = at->second;
        if (connection.replying || connection.request.GetState() != PortRequestReader::State::Complete) {
            ++at;
            continue;
        }
        if (IsReadable(interruptFd))
            break;
        Answer(callout, at->first, connection);
        at = connection.awaiting || SendReply(connection) ? std::next(at) : connections.erase(at);
    }
    // A header, request or reply that has taken too long; one read in full just now is answered first.
    const Clock::time_point now = Clock::now();
    std::erase_if(connections, [now](const auto& entry) {
        const Connection& connection = entry.second;
        const bool waiting
            = !connection.replying && connection.request.GetState() == PortRequestReader::State::Complete;
        return !waiting && connection.deadline <= now;
    });
    ArmTimer();
}

void PortServer::ServeReady(uint64_t id)
{
    const auto at = connections.find(id);
    // Closed earlier in this round.
    if (at == connections.end())
        return;
    Connection& connection = at->second;
    // Watched for nothing while it waits: only its peer's hang-up or an error is told.
    if (connection.awaiting) {
        connections.erase(at);
        return;
    }
    bool open = false;
    try {
        open = connection.replying ? SendReply(connection) : ReadArrived(id, connection);
    } catch (const std::bad_alloc&) {
        // Room for a request the machine cannot give: that peer goes, the port stays served.
    }
    if (!open)
        connections.erase(at);
    else
        connection.place.SetProgress(Progress(connection));
}

void PortServer::TimerFired()
{
    uint64_t expirations = 0;
    [[maybe_unused]] ssize_t ignored = read(timer.Get(), &expirations, sizeof expirations);
    // A one-shot timer that fired is disarmed: the next ArmTimer sets it again.
    armed.reset();
}

void PortServer::AcceptWaiting()
{
    for (size_t accepted = 0; accepted < kAcceptsPerRound; ++accepted) {
        UniqueFd fd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                Watch(kListenerId, listener.Get(), 0, false);
                acceptPaused = Clock::now() + kAcceptPause;
            }
            return;
        }
        // Abstract names carry no permissions: this check keeps other users out.
        uid_t user = 0;
        pid_t peer = 0;
        if (!PortWire::PeerCredentials(fd.Get(), &user, &peer) || user != geteuid())
            continue;
        if (connections.size() >= limits.maxConnections && !MakeRoomForNewcomer(peer))
            continue;
        const uint64_t id = nextId++;
        Connection newcomer;
        newcomer.fd = std::move(fd);
        newcomer.peer = peer;
        if (!Admit(id, newcomer))
            continue;
        const int raw = newcomer.fd.Get();
        Connection& connection = connections[id] = std::move(newcomer);
        connection.request = PortRequestReader(buffers.get());
        connection.arrival = Clock::now();
        connection.deadline
            = connection.arrival + std::min(limits.headerTimeout, PortTransport::ReceiveTimeout());
        Watch(id, raw, EPOLLIN, true);
        // What came with the connection counts before anyone is dropped for the next newcomer.
        if (!ReadArrived(id, connection))
            connections.erase(id);
        else
            connection.place.SetProgress(Progress(connection));
    }
}

bool PortServer::Admit(uint64_t id, Connection& connection)
{
    PeerConnectionBudget::Admission admission
        = limits.peerBudget->Admit(serverId, id, connection.fd.Get(), connection.peer);
    if (admission.taken)
        connections.erase(*admission.taken);
    connection.place = std::move(admission.place);
    return bool(connection.place);
}

bool PortServer::ResumeAccepting(Clock::time_point now)
{
    if (!acceptPaused || *acceptPaused > now)
        return false;
    acceptPaused.reset();
    Watch(kListenerId, listener.Get(), EPOLLIN, false);
    return true;
}

bool PortServer::MakeRoomForNewcomer(pid_t peer)
{
    // By arrival: of equal progress, the oldest goes.
    std::vector<PeerShares::Holder> holders;
    for (const auto& [id, connection] : connections) {
        const uint64_t progress = Progress(connection);
        if (progress != PeerConnectionBudget::kWhole)
            holders.push_back(PeerShares::Holder{connection.peer, 1, progress, id});
    }
    const std::optional<uint64_t> least = PeerShares::Choose(holders, peer, 1);
    if (!least)
        return false;
    connections.erase(*least);
    return true;
}

bool PortServer::ReadArrived(uint64_t id, Connection& connection)
{
    PortRequestReader& request = connection.request;
    while (request.GetState() == PortRequestReader::State::Reading) {
        if (request.MustGrow()) {
            // Grown only for bytes that are here, so a peer that stalls holds no room it has not filled.
            const size_t waiting = WaitingBytes(connection.fd.Get());
            if (waiting == 0)
                return IsOpen(connection.fd.Get());
            // A kept buffer is taken before the budget is asked: it counts once it is the request's.
            const bool kept = request.TakeKept();
            if (!FitInBudget(id, kept ? 0 : request.GrowthBytes(waiting)))
                return false;
            if (!kept)
                request.Grow(waiting);
        }
        const bool hadHeader = request.HasHeader();
        const std::span<uint8_t> room = request.Room();
        const ssize_t got = recv(connection.fd.Get(), room.data(), room.size(), 0);
        if (got > 0) {
            request.Commit(size_t(got));
            if (!hadHeader && request.HasHeader())
                connection.deadline = connection.arrival + PortTransport::ReceiveTimeout();
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return request.GetState() == PortRequestReader::State::Complete;
}

bool PortServer::FitInBudget(uint64_t id, size_t extra)
{
    // What a request holds stays while its growth is allocated: both count.
    size_t held = RequestBytes() + extra;
    while (held > limits.requestBytes) {
        std::vector<PeerShares::Holder> holders;
        for (const auto& [other, connection] : connections) {
            const size_t bytes = connection.request.BufferedBytes() + (other == id ? extra : 0);
            // The most bytes first; of equal ones, the oldest.
            if (IsReading(connection) && bytes > 0)
                holders.push_back(PeerShares::Holder{connection.peer, bytes, UINT64_MAX - bytes, other});
        }
        const std::optional<uint64_t> most = PeerShares::Choose(holders, connections.at(id).peer, 0);
        if (!most || *most == id)
            return false;
        held -= connections.at(*most).request.BufferedBytes();
        connections.erase(*most);
    }
    return true;
}

void PortServer::Answer(const TakingCallout& callout, uint64_t id, Connection& connection)
{
    const uint32_t messageId = connection.request.MessageId();
    const size_t requestLength = connection.request.Data().size();
    RequestBufferPool::Buffer request = connection.request.TakeData();
    connection.request = PortRequestReader(buffers.get());
    Reply reply;
    Answering current{this, id};
    {
        const AnsweringScope scope(current);
        if (callout)
            reply = callout(int32_t(messageId), std::move(request), requestLength);
    }
    if (current.later) {
        connection.awaiting = true;
        connection.place.SetProgress(Progress(connection));
        connection.deadline = Clock::time_point::max();
        Watch(id, connection.fd.Get(), 0, false);
        return;
    }
    StartReply(id, connection, reply);
}

void PortServer::StartReply(uint64_t id, Connection& connection, const Reply& reply)
{
    connection.replying = true;
    connection.place.SetProgress(PeerConnectionBudget::kWhole);
    connection.deadline = Clock::now() + PortTransport::SendTimeout();
    const size_t length = reply ? reply->size() : 0;
    if (length > PortTransport::kMaxLength)
        return;
    const PortWire::Header header = PortWire::EncodeHeader(reply ? 1 : 0, uint32_t(length));
    connection.reply.assign(header.begin(), header.end());
    if (length > 0)
        connection.reply.insert(connection.reply.end(), reply->begin(), reply->end());
    Watch(id, connection.fd.Get(), EPOLLOUT, false);
}

void PortServer::DeliverPosted()
{
    for (PendingReply::Mailbox::Posted& posted : mailbox->Take()) {
        const auto at = connections.find(posted.exchange);
        // Its peer left meanwhile, or a newcomer took its place.
        if (at == connections.end() || !at->second.awaiting)
            continue;
        Connection& connection = at->second;
        connection.awaiting = false;
        if (posted.close) {
            connections.erase(at);
            continue;
        }
        StartReply(at->first, connection, posted.reply);
        if (!SendReply(connection))
            connections.erase(at);
    }
}

bool PortServer::SendReply(Connection& connection)
{
    while (connection.replySent < connection.reply.size()) {
        const ssize_t sent = send(connection.fd.Get(), connection.reply.data() + connection.replySent,
            connection.reply.size() - connection.replySent, MSG_NOSIGNAL);
        if (sent > 0) {
            connection.replySent += size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // The whole reply is out (or there was none to send): the exchange is over.
    return false;
}

void PortServer::Watch(uint64_t id, int fd, uint32_t interest, bool added)
{
    epoll_event event{};
    event.events = interest;
    event.data.u64 = id;
    epoll_ctl(events.Get(), added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
}

void PortServer::ArmTimer()
{
    // Clock::time_point::max() when there is nothing to time: the timer is disarmed.
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& [id, connection] : connections)
        earliest = std::min(earliest, connection.deadline);
    if (acceptPaused)
        earliest = std::min(earliest, *acceptPaused);
    if (armed == earliest)
        return;
    armed = earliest;
    itimerspec when{};
    if (earliest != Clock::time_point::max())
        when.it_value = ToTimespec(earliest);
    timerfd_settime(timer.Get(), TFD_TIMER_ABSTIME, &when, nullptr);
}
