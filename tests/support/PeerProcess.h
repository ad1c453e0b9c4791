// Another process of the test's user, for what a server shares by peer
// process (the pid of a connection's credentials): forked, it runs its steps
// one at a time, each when the test asks for it, then its `hold` (or
// nothing) until the test is done with it, keeping whatever the steps
// opened; the destructor ends it (SIGKILL) and reaps it. Fork it while the
// test runs no thread of its own, so that the child may allocate.
#pragma once

#include "platform/UniqueFd.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qvxtest {

class PeerProcess {
public:
    using Step = std::function<void()>;

    explicit PeerProcess(std::vector<Step> steps, Step hold = {})
    {
        int go[2];
        int done[2];
        if (pipe2(go, O_CLOEXEC) != 0)
            return;
        UniqueFd childReads(go[0]);
        toChild = UniqueFd(go[1]);
        if (pipe2(done, O_CLOEXEC) != 0)
            return;
        fromChild = UniqueFd(done[0]);
        UniqueFd childWrites(done[1]);
        pid = fork();
        if (pid == 0) {
            toChild.Close();
            fromChild.Close();
            RunChild(steps, hold, childReads.Get(), childWrites.Get());
        }
    }
    ~PeerProcess()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t Pid() const { return pid; }

    // Runs the child's next step; true once it has, within `timeout`.
    bool Next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        const char go = 'g';
        if (pid <= 0 || write(toChild.Get(), &go, 1) != 1)
            return false;
        pollfd done{fromChild.Get(), POLLIN, 0};
        char byte = 0;
        return poll(&done, 1, int(timeout.count())) == 1 && read(fromChild.Get(), &byte, 1) == 1;
    }

private:
    [[noreturn]] static void RunChild(const std::vector<Step>& steps, const Step& hold, int go, int done)
    {
        for (const Step& step : steps) {
            char byte = 0;
            if (read(go, &byte, 1) != 1)
                _exit(0);
            step();
            if (write(done, &byte, 1) != 1)
                _exit(0);
        }
        if (hold)
            hold();
        // Until the test is done with it: its end of the pipe closes with the test.
        char byte = 0;
        while (read(go, &byte, 1) == 1) {}
        _exit(0);
    }

    pid_t pid = -1;
    UniqueFd toChild;
    UniqueFd fromChild;
};

} // namespace qvxtest
