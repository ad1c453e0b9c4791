/*
 * Waits in poll on two eventfds and the watched descriptors, then runs posted work ahead of the
 * handlers of descriptors that are ready. Adding a source or posting work changes the shared map
 * or queue under the mutex and writes to the wake eventfd, so a sleeping poll returns and takes
 * the change in. Stopping uses the second eventfd, which ends even an endless wait.
 */
#include "platform/RunLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <vector>

namespace {

void Signal(int fd)
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(fd, &one, sizeof(one));
}

void Drain(int fd)
{
    uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = read(fd, &count, sizeof(count));
}

} // namespace

RunLoop::RunLoop()
    : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , stopFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{}

RunLoop& RunLoop::Main()
{
    static RunLoop mainLoop;
    return mainLoop;
}

void RunLoop::AddSource(int fd, std::function<void()> onReadable)
{
    ScopedLock lock(mutex);
    sources[fd] = std::move(onReadable);
    Signal(wakeFd.Get());
}

void RunLoop::RemoveSource(int fd)
{
    // No wake is needed: a turn already polling this descriptor looks its handler up again, finds
    // none and skips it.
    ScopedLock lock(mutex);
    sources.erase(fd);
}

void RunLoop::Post(std::function<void()> work)
{
    ScopedLock lock(mutex);
    posted.push_back(std::move(work));
    Signal(wakeFd.Get());
}

void RunLoop::Stop()
{
    stopped = true;
    // Never drained: it stays readable for every later wait.
    Signal(stopFd.Get());
}

void RunLoop::Run()
{
    while (!stopped)
        Turn(-1);
}

bool RunLoop::RunFor(std::chrono::milliseconds slice)
{
    const auto deadline = std::chrono::steady_clock::now() + slice;
    // At least one turn, so that what is ready runs however late this thread
    // got here; the time left is rounded up, so a slice never ends early.
    for (bool first = true; !stopped; first = false) {
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !first)
            break;
        // A late first turn can have, say, -5 ms left; poll would take a negative timeout as no
        // limit, so it becomes 0.
        Turn(int(std::max<int64_t>(left.count(), 0)));
    }
    return !stopped;
}

void RunLoop::Turn(int timeoutMs)
{
    std::vector<pollfd> fds = {{wakeFd.Get(), POLLIN, 0}, {stopFd.Get(), POLLIN, 0}};
    {
        ScopedLock lock(mutex);
        for (const auto& [fd, handler] : sources)
            fds.push_back({fd, POLLIN, 0});
    }
    int ready = poll(fds.data(), fds.size(), timeoutMs);
    if (ready <= 0 || stopped)
        return;
    if (fds[0].revents & POLLIN) {
        // Drained before the queue is emptied: work posted after the drain signals again, so the
        // next poll returns at once for it.
        Drain(wakeFd.Get());
        RunPosted();
    }
    for (size_t i = 2; i < fds.size() && !stopped; ++i) {
        if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue;
        std::function<void()> handler;
        {
            ScopedLock lock(mutex);
            auto found = sources.find(fds[i].fd);
            // A copy, so a handler that removes its own source does not destroy the function it is
            // running in.
            if (found != sources.end())
                handler = found->second;
        }
        // Called without the lock, so a handler may add or remove sources.
        if (handler)
            handler();
    }
}

void RunLoop::RunPosted()
{
    for (;;) {
        std::function<void()> work;
        {
            ScopedLock lock(mutex);
            if (posted.empty())
                return;
            work = std::move(posted.front());
            posted.pop_front();
        }
        // Run without the lock, so work may post more; that runs in this same pass, before any
        // descriptor's handler.
        work();
    }
}
