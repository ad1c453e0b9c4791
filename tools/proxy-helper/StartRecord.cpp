/*
 * Takes a snapshot of what the process inherited and copies it into a protobuf reply. Capture only
 * queries the kernel and changes no signal state, so it must run before other code opens
 * descriptors or touches signals.
 */
#include "tools/proxy-helper/StartRecord.h"

#include <csignal>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

std::string LinkTarget(const std::string& path)
{
    // readlink writes no terminating null, so the string is built from the returned length; a
    // failure gives an empty target.
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

} // namespace

StartRecord StartRecord::Capture()
{
    StartRecord record;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Dot entries would make stoi throw, and the descriptor opendir itself opened was not
            // inherited.
            if (name.empty() || name[0] == '.' || std::stoi(name) == dirfd(dir))
                continue;
            proxyhelper::StartFd fd;
            fd.set_fd(std::stoi(name));
            fd.set_target(LinkTarget("/proc/self/fd/" + name));
            record.fds.push_back(fd);
        }
        closedir(dir);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (int signal = 1; signal <= 64; ++signal) {
        // Signal n is bit n - 1: SIGPIPE, 13, is 0x1000.
        const uint64_t bit = uint64_t(1) << (signal - 1);
        if (sigismember(&blocked, signal) == 1)
            record.blockedSignals |= bit;
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            record.ignoredSignals |= bit;
    }
    return record;
}

void StartRecord::FillReply(proxyhelper::ControlReply* reply) const
{
    for (const proxyhelper::StartFd& fd : fds)
        *reply->add_start_fds() = fd;
    reply->set_start_blocked_signals(blockedSignals);
    reply->set_start_ignored_signals(ignoredSignals);
}
