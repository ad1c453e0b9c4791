#include "platform/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

// This C library's header lacks the C++ linkage of its neighbours.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace {

// The spawn's file actions and attributes, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Every step of the setup reports 0 or an errno value.
int PrepareSpawn(SpawnSetup& setup, int lifelineRead)
{
    const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (int failed = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", modes[fd], 0))
            return failed;
    }
    // dup2 clears close-on-exec on descriptor 3; the original (above 3) goes
    // with every other descriptor this process holds, close-on-exec or not.
    if (int failed
        = posix_spawn_file_actions_adddup2(&setup.actions, lifelineRead, ChildProcess::kLifelineFd))
        return failed;
    if (int failed = posix_spawn_file_actions_addclosefrom_np(&setup.actions, ChildProcess::kLifelineFd + 1))
        return failed;

    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int failed = posix_spawnattr_setsigmask(&setup.attributes, &none))
        return failed;
    if (int failed = posix_spawnattr_setsigdefault(&setup.attributes, &all))
        return failed;
    if (int failed = posix_spawnattr_setpgroup(&setup.attributes, 0))
        return failed;
    return posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// A close-on-exec copy of `fd` numbered above the lifeline's place in the child.
UniqueFd MoveAboveLifeline(UniqueFd fd)
{
    if (fd.Get() > ChildProcess::kLifelineFd)
        return fd;
    return UniqueFd(fcntl(fd.Get(), F_DUPFD_CLOEXEC, ChildProcess::kLifelineFd + 1));
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(
    const std::string& path, const std::vector<std::string>& argv, int* error)
{
    int ignored = 0;
    int& failure = error != nullptr ? *error : ignored;
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        failure = errno;
        return nullptr;
    }
    UniqueFd readEnd = MoveAboveLifeline(UniqueFd(ends[0]));
    UniqueFd writeEnd(ends[1]);
    if (!readEnd) {
        failure = errno;
        return nullptr;
    }

    SpawnSetup setup;
    if ((failure = PrepareSpawn(setup, readEnd.Get())) != 0)
        return nullptr;
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    pid_t child = 0;
    failure = posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, pointers.data(), environ);
    if (failure != 0)
        return nullptr;
    // Our own unreaped child cannot be replaced by another process of its number.
    UniqueFd pidfd(pidfd_open(child, 0));
    return std::unique_ptr<ChildProcess>(new ChildProcess(child, std::move(pidfd), std::move(writeEnd)));
}

ChildProcess::ChildProcess(pid_t pid_, UniqueFd pidfd_, UniqueFd lifeline_)
    : pid(pid_)
    , pidfd(std::move(pidfd_))
    , lifeline(std::move(lifeline_))
{}

ChildProcess::~ChildProcess()
{
    Kill();
}

bool ChildProcess::Reap(int options)
{
    if (status)
        return true;
    int raw = 0;
    pid_t done = 0;
    do
        done = waitpid(pid, &raw, options);
    while (done < 0 && errno == EINTR);
    if (done == pid)
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    else if (done < 0 && errno == ECHILD)
        status = -SIGKILL; // reaped elsewhere: nothing is left to wait for
    return status.has_value();
}

bool ChildProcess::HasExited()
{
    return Reap(WNOHANG);
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reap(WNOHANG)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Rounded up: a wait cut to whole milliseconds would end before its time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // The process descriptor turns readable when the child ends; without
        // one, look again every 10 ms.
        pollfd ended{pidfd.Get(), POLLIN, 0};
        poll(&ended, pidfd ? 1 : 0, int(std::min<int64_t>(left.count(), pidfd ? INT32_MAX : 10)));
    }
    return true;
}

void ChildProcess::Kill()
{
    if (status)
        return;
    if (pidfd)
        pidfd_send_signal(pidfd.Get(), SIGKILL, nullptr, 0);
    else
        kill(pid, SIGKILL);
    Reap(0);
}
