#include "platform/ServiceInstance.h"

#include "platform/PortTransport.h"
#include "platform/PortWire.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

constexpr mode_t kLockFileMode = 0600;
// A holder that ends between our try and our question frees the lock: tried again.
constexpr int kLockTries = 3;

struct flock WholeFile()
{
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return range;
}

} // namespace

ServiceInstance::Claim ServiceInstance::Take(const std::string& lockPath, const std::string& portName)
{
    lock.Close();
    name.Close();
    holderPid = 0;
    if (!LockFile(lockPath))
        return Claim::FolderHeld;
    if (!BindName(portName)) {
        lock.Close();
        return Claim::NamespaceHeld;
    }
    return Claim::Claimed;
}

bool ServiceInstance::LockFile(const std::string& path)
{
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, kLockFileMode));
    if (!file)
        return true;
    ::fchmod(file.Get(), kLockFileMode);
    // A record lock rather than flock: the kernel tells who holds it.
    for (int tries = 0; tries < kLockTries; ++tries) {
        struct flock wanted = WholeFile();
        if (::fcntl(file.Get(), F_SETLK, &wanted) == 0) {
            lock = std::move(file);
            return true;
        }
        if (errno != EACCES && errno != EAGAIN)
            return true;
        struct flock held = WholeFile();
        if (::fcntl(file.Get(), F_GETLK, &held) != 0 || held.l_type != F_UNLCK) {
            holderPid = held.l_type == F_WRLCK ? held.l_pid : 0;
            return false;
        }
    }
    return false;
}

bool ServiceInstance::BindName(const std::string& portName)
{
    // Bound, never listened on: a connect to it is refused, a second bind fails.
    UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t length = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &length);
    if (bound && ::bind(bound.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0
        && errno == EADDRINUSE)
        return false;
    name = std::move(bound);
    return true;
}
