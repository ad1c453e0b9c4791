/*
 * Carries one request to a named port over a Unix stream socket in the abstract namespace and
 * brings back its reply. Each request opens its own connection: the port name becomes a socket
 * address, then connecting, sending and receiving follow in that order, and the first step that
 * does not succeed decides the status. Points in time, not durations, are handed down, so that the
 * steps share one limit instead of adding up. The serving side derives its address with the same
 * function, so both processes must agree on the namespace variable or the user id to meet.
 */
#include "platform/PortTransport.h"

#include "platform/PortWire.h"
#include "platform/Sha256.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using PortWire::Clock;
using PortWire::IoResult;

constexpr int64_t kDefaultTimeoutMs = 30000;
// Atomic, as a request on one thread may read these while another thread sets them; a request
// under way keeps the deadlines it has already worked out.
std::atomic<int64_t> sendTimeoutMs{kDefaultTimeoutMs};
std::atomic<int64_t> receiveTimeoutMs{kDefaultTimeoutMs};

// For results other than Done only: Done would come out as Failed here.
PortStatus FromIo(IoResult result)
{
    return result == IoResult::TimedOut ? PortStatus::TimedOut : PortStatus::Failed;
}

// At least 1 ms, because a zero SO_SNDTIMEO means no time-out at all. 1500 ms becomes 1 s and
// 500000 µs.
timeval ToTimeval(PortTransport::Milliseconds timeout)
{
    auto ms = timeout.count() < 1 ? 1 : timeout.count();
    return timeval{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
}

// A blocking connect waits for room in the server's backlog at most SO_SNDTIMEO.
PortStatus Connect(
    const std::string& portName, UniqueFd* socketFd, PortTransport::Milliseconds connectTimeout)
{
    *socketFd = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!*socketFd)
        return PortStatus::Failed;
    timeval timeout = ToTimeval(connectTimeout);
    setsockopt(socketFd->Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    sockaddr_un address{};
    socklen_t addressLength = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &addressLength);
    for (;;) {
        if (connect(socketFd->Get(), reinterpret_cast<sockaddr*>(&address), addressLength) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == ECONNREFUSED || errno == ENOENT)
            return PortStatus::NoServer;
        // EAGAIN is what a Unix socket reports when the backlog stayed full until SO_SNDTIMEO ran
        // out.
        if (errno == EAGAIN || errno == EINPROGRESS || errno == ETIMEDOUT)
            return PortStatus::TimedOut;
        return PortStatus::Failed;
    }
    // Abstract names carry no permissions: this check keeps other users out.
    uid_t peer = 0;
    if (!PortWire::PeerUid(socketFd->Get(), &peer) || peer != geteuid())
        return PortStatus::PeerRefused;
    // Blocking was needed only for SO_SNDTIMEO to bound the connect; from here on the deadlines
    // given to PortWire keep the time.
    int flags = fcntl(socketFd->Get(), F_GETFL);
    if (flags < 0 || fcntl(socketFd->Get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return PortStatus::Failed;
    return PortStatus::Ok;
}

PortStatus SendRequest(
    int fd, int32_t messageId, const uint8_t* data, size_t length, Clock::time_point deadline)
{
    // A negative id travels as its unsigned bits, -1 as 0xFFFFFFFF, and the server casts it back.
    // The length fits 32 bits because Request has already refused anything above kMaxLength.
    PortWire::Header header = PortWire::EncodeHeader(uint32_t(messageId), uint32_t(length));
    IoResult result = PortWire::WriteAll(fd, header.data(), header.size(), deadline, -1);
    if (result == IoResult::Done && length > 0)
        result = PortWire::WriteAll(fd, data, length, deadline, -1);
    return result == IoResult::Done ? PortStatus::Ok : FromIo(result);
}

// `*hungUp`: the server closed before the first byte of its reply.
PortStatus ReceiveReply(
    int fd, std::optional<std::vector<uint8_t>>* reply, Clock::time_point deadline, bool* hungUp)
{
    PortWire::Header header{};
    IoResult result = PortWire::ReadAll(fd, header.data(), header.size(), deadline, -1);
    *hungUp = result == IoResult::Closed;
    if (result != IoResult::Done)
        return FromIo(result);
    uint32_t hasReply = 0;
    uint32_t length = 0;
    PortWire::DecodeHeader(header, &hasReply, &length);
    // The server's flag is 1 with a reply and 0 without. (1, 0) is a reply that is present but
    // empty, while (0, 5) contradicts itself.
    if (hasReply > 1 || (hasReply == 0 && length != 0))
        return PortStatus::Failed;
    if (length > PortTransport::kMaxLength)
        return PortStatus::TooLarge;
    if (hasReply == 0)
        return PortStatus::Ok;
    // Grown as the bytes come: a server that claims a large reply and stalls holds nothing.
    std::vector<uint8_t> bytes;
    result = PortWire::ReadGrowing(fd, length, &bytes, deadline, -1);
    if (result != IoResult::Done)
        return FromIo(result);
    // Assigned only once all bytes are in, so a reply broken off midway leaves the caller's value
    // untouched.
    if (reply != nullptr)
        *reply = std::move(bytes);
    return PortStatus::Ok;
}

} // namespace

void PortTransport::SetTimeouts(Milliseconds send, Milliseconds receive)
{
    sendTimeoutMs = send.count();
    receiveTimeoutMs = receive.count();
}

PortTransport::Milliseconds PortTransport::SendTimeout()
{
    return Milliseconds(sendTimeoutMs.load());
}

PortTransport::Milliseconds PortTransport::ReceiveTimeout()
{
    return Milliseconds(receiveTimeoutMs.load());
}

std::string PortTransport::ExplicitNamespace()
{
    const char* value = std::getenv("QVX_PORT_NAMESPACE");
    return value != nullptr ? std::string(value) : std::string();
}

std::string PortTransport::Address(const std::string& portName)
{
    std::string space = ExplicitNamespace();
    if (space.empty())
        space = std::to_string(geteuid());
    std::string address = "qvx/" + space + "/" + portName;
    // 107 bytes still go as they are, 108 are hashed: 11 bytes of prefix and 64 hex digits make
    // 75. The digest covers the namespace too, so equal port names in different namespaces stay
    // apart.
    if (address.size() > kMaxAddressLength)
        address = "qvx/sha256/" + Sha256Hex(address);
    return address;
}

bool PortTransport::IsServed(const std::string& portName)
{
    UniqueFd connection;
    // Connecting succeeds from the backlog, before the server accepts. A time-out or another
    // user's server also counts as not served.
    return !portName.empty() && Connect(portName, &connection, SendTimeout()) == PortStatus::Ok;
}

PortStatus PortTransport::Request(const std::string& portName, int32_t messageId, const uint8_t* data,
    size_t length, std::optional<std::vector<uint8_t>>* reply)
{
    return Request(portName, messageId, data, length, reply, SendTimeout() + ReceiveTimeout());
}

PortStatus PortTransport::Request(const std::string& portName, int32_t messageId, const uint8_t* data,
    size_t length, std::optional<std::vector<uint8_t>>* reply, Milliseconds limit, bool* sentWhole)
{
    if (sentWhole != nullptr)
        *sentWhole = false;
    if (portName.empty() || (data == nullptr && length > 0))
        return PortStatus::Failed;
    if (length > kMaxLength)
        return PortStatus::TooLarge;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::max(limit, Milliseconds(1));
    // With a limit of 5 s and a send time-out of 30 s, sending must end at 5 s; with a limit of 60
    // s, at 30 s.
    const Clock::time_point sendDeadline = std::min(start + SendTimeout(), end);
    UniqueFd connection;
    PortStatus status = Connect(portName, &connection,
        std::chrono::duration_cast<Milliseconds>(sendDeadline - start) + Milliseconds(1));
    if (status == PortStatus::Ok)
        status = SendRequest(connection.Get(), messageId, data, length, sendDeadline);
    if (status != PortStatus::Ok)
        return status;
    bool hungUp = false;
    status = ReceiveReply(connection.Get(), reply, std::min(Clock::now() + ReceiveTimeout(), end), &hungUp);
    // A server that closes without a word (over its connection limit, going
    // away, restarting its port) may drop the request unread: not whole then.
    if (sentWhole != nullptr)
        *sentWhole = !hungUp;
    return status;
}
