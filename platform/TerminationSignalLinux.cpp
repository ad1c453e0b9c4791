#include "platform/TerminationSignal.h"

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>

namespace {

sigset_t TerminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

TerminationSignal::TerminationSignal()
{
    const sigset_t set = TerminationSet();
    // Only blocked once the descriptor exists, so a failure leaves the default
    // action in place and SIGTERM still ends the process.
    fd = UniqueFd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (fd)
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TerminationSignal::Take() const
{
    bool taken = false;
    signalfd_siginfo info{};
    while (read(fd.Get(), &info, sizeof info) == ssize_t(sizeof info))
        taken = true;
    return taken;
}
