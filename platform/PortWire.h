// The bytes both ends of a port connection exchange, and the deadline-bound
// socket reads and writes that carry them. Internal to the port layer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <vector>

namespace PortWire {

using Clock = std::chrono::steady_clock;

// Two little-endian uint32s open every request (message id, length) and every
// reply (1 when reply data follows, 0 when there is none; length).
constexpr size_t kHeaderSize = 8;
using Header = std::array<uint8_t, kHeaderSize>;

Header EncodeHeader(uint32_t first, uint32_t length);
void DecodeHeader(const Header& header, uint32_t* first, uint32_t* length);

enum class IoResult { Done, TimedOut, Closed, Interrupted, Failed };

// Moves exactly `length` bytes over the non-blocking socket `fd` before `deadline`.
// An `interruptFd` (or -1) that becomes readable cuts the wait short.
IoResult WriteAll(int fd, const void* data, size_t length, Clock::time_point deadline, int interruptFd);
IoResult ReadAll(int fd, void* data, size_t length, Clock::time_point deadline, int interruptFd);
// Reads `length` bytes into `*data`, which grows with the bytes that arrive
// (never by the announced length at once).
IoResult ReadGrowing(
    int fd, size_t length, std::vector<uint8_t>* data, Clock::time_point deadline, int interruptFd);

// The abstract socket address whose name (after the leading NUL) is `name`.
void MakeAddress(const std::string& name, sockaddr_un* address, socklen_t* length);

// The user id of the process at the other end of the Unix socket `fd`.
bool PeerUid(int fd, uid_t* uid);
// The same, and the id of the process that connected it.
bool PeerCredentials(int fd, uid_t* uid, pid_t* pid);

} // namespace PortWire
