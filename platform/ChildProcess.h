// A program this process starts without a shell, and the parent that reaps it.
// The child gets stdio on /dev/null, no inherited descriptor but the read end
// of a lifeline pipe as descriptor 3, the default signal mask and dispositions,
// and a process group of its own. The lifeline's write end stays here, so the
// child sees end of file on descriptor 3 once this object closes it or this
// process ends in any way, SIGKILL included. Owned by whoever started it; used
// by one thread at a time.
#pragma once

#include "platform/UniqueFd.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
    static constexpr int kLifelineFd = 3;

    // Starts `path` with the arguments `argv` (argv[0] included) and this
    // process's environment. Null, with the errno value in `*error`, when it
    // cannot be started (a missing program among the reasons).
    static std::unique_ptr<ChildProcess> Start(
        const std::string& path, const std::vector<std::string>& argv, int* error);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills a child that is still running and reaps it: none is left behind.
    ~ChildProcess();

    pid_t Pid() const { return pid; }
    // Reaps the child when it has ended; true once it has. Never waits.
    bool HasExited();
    // Waits at most `timeout` for the child to end and reaps it; true once it has.
    bool WaitForExit(std::chrono::milliseconds timeout);
    // SIGKILL unless it has been reaped already, then reaps it.
    void Kill();
    // The child's lifeline ends now (it sees end of file).
    void CloseLifeline() { lifeline.Close(); }
    // Its exit status, or minus the signal that ended it, once reaped.
    std::optional<int> ExitStatus() const { return status; }

private:
    ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd lifeline);
    bool Reap(int options);

    pid_t pid;
    UniqueFd pidfd;
    UniqueFd lifeline;
    std::optional<int> status;
};
