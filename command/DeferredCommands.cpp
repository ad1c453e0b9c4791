/*
 * Runs posted commands one by one on a worker thread, passing them through a queue guarded by a
 * mutex. Stop empties the queue, wakes the worker and joins it.
 */
#include "command/DeferredCommands.h"

#include "core/LoggedCall.h"

#include <utility>

DeferredCommands::DeferredCommands(Run run_)
    : run(std::move(run_))
    , thread(&DeferredCommands::Work, this)
{}

DeferredCommands::~DeferredCommands()
{
    Stop();
}

bool DeferredCommands::Post(Deferred&& deferred)
{
    // Declared outside the lock's scope, so a dropped command is destroyed after the mutex is
    // released.
    Deferred dropped;
    {
        ScopedLock lock(mutex);
        if (stopping) {
            dropped = std::move(deferred);
            return true;
        }
        if (waiting.size() >= kMaxWaiting)
            return false;
        waiting.push_back(std::move(deferred));
    }
    posted.NotifyOne();
    return true;
}

void DeferredCommands::Stop()
{
    std::deque<Deferred> dropped;
    {
        ScopedLock lock(mutex);
        stopping = true;
        dropped = std::move(waiting);
    }
    posted.NotifyOne();
    if (thread.joinable())
        thread.join();
}

void DeferredCommands::Work()
{
    UniqueLock lock(mutex);
    for (;;) {
        posted.Wait(lock, [&]() REQUIRES(mutex) { return stopping || !waiting.empty(); });
        // Woken with nothing waiting means stopping is set.
        if (waiting.empty())
            return;
        Deferred deferred = std::move(waiting.front());
        waiting.pop_front();
        // Released during the run so that Post and Stop need not wait for it.
        lock.Unlock();
        CallLogged("DeferredCommands::Work", [&] { run(deferred); });
        lock.Lock();
    }
}
