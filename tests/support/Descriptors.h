// The descriptors this process holds, for tests that check that none of ours
// would leak into a program the service starts.
#pragma once

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

namespace qvxtest {

// Every open descriptor of this process.
inline std::set<int> OpenDescriptors()
{
    std::set<int> fds;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
        fds.insert(std::atoi(entry.path().filename().c_str()));
    return fds;
}

// What the descriptor `fd` is open on ("/path", "socket:[...]", ...).
inline std::string DescriptorTarget(int fd)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

inline bool IsCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

} // namespace qvxtest
