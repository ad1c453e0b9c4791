/*
 * Moves exact byte counts over a socket against one absolute deadline, and converts the header,
 * address and peer credentials that go with them. The read and write loops try the socket call
 * first and fall back to a shared poll wait only when it would block, so `fd` must be
 * non-blocking. A result other than Done doesn't say how many bytes had already moved.
 */
#include "platform/PortWire.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace PortWire {
namespace {

// Rounds down, so with 0.9 ms left this gives 0, which WaitReady takes as expired.
int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    // A larger count could turn negative in an int, and poll waits without limit on a negative
    // timeout.
    return left > INT32_MAX ? INT32_MAX : int(left);
}

// Waits until `fd` is ready for `events`.
IoResult WaitReady(int fd, short events, Clock::time_point deadline, int interruptFd)
{
    for (;;) {
        // Worked out anew on each turn, so repeated signals cannot stretch the wait past the
        // deadline.
        int timeout = RemainingMs(deadline);
        if (timeout == 0)
            return IoResult::TimedOut;
        pollfd fds[2] = {{fd, events, 0}, {interruptFd, POLLIN, 0}};
        int ready = poll(fds, interruptFd >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return IoResult::Failed;
        if (ready == 0)
            return IoResult::TimedOut;
        // Checked before `fd`, so an interrupt wins when both are ready. Nothing is read from
        // `interruptFd`, so it stays readable for later waits.
        if (interruptFd >= 0 && (fds[1].revents & POLLIN))
            return IoResult::Interrupted;
        // Also reached when poll reports only an error or hang-up on `fd`; the caller's next send
        // or recv then finds out which.
        return IoResult::Done;
    }
}

} // namespace

Header EncodeHeader(uint32_t first, uint32_t length)
{
    Header header{};
    for (int i = 0; i < 4; ++i) {
        // Shifting gives the same bytes on any host: 258 (0x0102) becomes 02 01 00 00.
        header[i] = uint8_t(first >> (8 * i));
        header[4 + i] = uint8_t(length >> (8 * i));
    }
    return header;
}

void DecodeHeader(const Header& header, uint32_t* first, uint32_t* length)
{
    *first = 0;
    *length = 0;
    for (int i = 0; i < 4; ++i) {
        *first |= uint32_t(header[i]) << (8 * i);
        *length |= uint32_t(header[4 + i]) << (8 * i);
    }
}

IoResult WriteAll(int fd, const void* data, size_t length, Clock::time_point deadline, int interruptFd)
{
    auto bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
        // process.
        ssize_t written = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (written > 0) {
            done += size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno == EPIPE || errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
        IoResult wait = WaitReady(fd, POLLOUT, deadline, interruptFd);
        if (wait != IoResult::Done)
            return wait;
    }
    return IoResult::Done;
}

IoResult ReadAll(int fd, void* data, size_t length, Clock::time_point deadline, int interruptFd)
{
    auto bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t got = recv(fd, bytes + done, length - done, 0);
        if (got > 0) {
            done += size_t(got);
            continue;
        }
        // The peer ended the stream before `length` bytes came. A `length` of 0 never gets here
        // and is Done at once.
        if (got == 0)
            return IoResult::Closed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
        IoResult wait = WaitReady(fd, POLLIN, deadline, interruptFd);
        if (wait != IoResult::Done)
            return wait;
    }
    return IoResult::Done;
}

IoResult ReadGrowing(
    int fd, size_t length, std::vector<uint8_t>* data, Clock::time_point deadline, int interruptFd)
{
    constexpr size_t kChunk = 64 * 1024;
    data->clear();
    while (data->size() < length) {
        const size_t done = data->size();
        const size_t step = std::min(kChunk, length - done);
        // Grows one chunk ahead of the data: 150000 bytes are read as 65536, 65536 and 18928.
        // After a failed read the last chunk may be partly filled, so the size isn't the count
        // received.
        data->resize(done + step);
        const IoResult result = ReadAll(fd, data->data() + done, step, deadline, interruptFd);
        if (result != IoResult::Done)
            return result;
    }
    return IoResult::Done;
}

void MakeAddress(const std::string& name, sockaddr_un* address, socklen_t* length)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // Names too long for `sun_path` are cut to fit behind the leading NUL.
    size_t size = name.size() < sizeof(address->sun_path) - 1 ? name.size() : sizeof(address->sun_path) - 1;
    // Abstract namespace: a leading NUL, and the name is exactly as long as `length` says.
    std::memcpy(address->sun_path + 1, name.data(), size);
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size);
}

bool PeerUid(int fd, uid_t* uid)
{
    pid_t pid = 0;
    return PeerCredentials(fd, uid, &pid);
}

bool PeerCredentials(int fd, uid_t* uid, pid_t* pid)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // The kernel recorded these credentials when the connection was made. The outputs are written
    // only on success.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials))
        return false;
    *uid = credentials.uid;
    *pid = credentials.pid;
    return true;
}

} // namespace PortWire
