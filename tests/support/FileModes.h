// File modes in tests: a umask that holds for one scope, and the permission
// bits of a path or of a shared-memory object (-1 when it cannot be read).
#pragma once

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

namespace qvxtest {

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask)
        : previous(::umask(mask))
    {}
    ~UmaskScope() { ::umask(previous); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous;
};

inline int PermissionBits(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

inline int SharedMemoryPermissionBits(const std::string& name)
{
    const UniqueFd fd(::shm_open(name.c_str(), O_RDONLY, 0));
    struct stat info {};
    return fd && ::fstat(fd.Get(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

} // namespace qvxtest
