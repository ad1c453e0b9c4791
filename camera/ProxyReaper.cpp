#include "camera/ProxyReaper.h"

#include "core/LoggedCall.h"
#include "core/Logger.h"
#include "platform/ChildProcess.h"

#include <algorithm>

ProxyReaper::ProxyReaper(std::chrono::milliseconds exitWait_)
    : exitWait(exitWait_)
    , thread(&ProxyReaper::Run, this)
{}

ProxyReaper::~ProxyReaper()
{
    {
        ScopedLock lock(mutex);
        stopping = true;
    }
    changed.NotifyAll();
    thread.join();
}

void ProxyReaper::Hand(int slot, std::unique_ptr<Proxy> proxy)
{
    if (!proxy)
        return;
    {
        ScopedLock lock(mutex);
        held.emplace_back(slot, std::move(proxy));
    }
    changed.NotifyAll();
}

void ProxyReaper::WaitUntilEnded(int slot)
{
    UniqueLock lock(mutex);
    changed.Wait(lock, [&]() REQUIRES(mutex) { return !Holds(slot); });
}

bool ProxyReaper::Holds(int slot) const
{
    return std::any_of(
        held.begin(), held.end(), [slot](const auto& entry) { return slot < 0 || entry.first == slot; });
}

// Every helper handed over is ended, those handed while stopping included.
void ProxyReaper::Run()
{
    UniqueLock lock(mutex);
    for (;;) {
        changed.Wait(lock, [&]() REQUIRES(mutex) { return stopping || !held.empty(); });
        if (held.empty())
            return;
        std::unique_ptr<Proxy> proxy = std::move(held.front().second);
        lock.Unlock();
        CallLogged("ProxyReaper::Run", [&] { End(std::move(proxy)); });
        lock.Lock();
        held.pop_front();
        changed.NotifyAll();
    }
}

void ProxyReaper::End(std::unique_ptr<Proxy> proxy)
{
    const int32_t pid = proxy->GetPid();
    std::unique_ptr<ChildProcess> helper = proxy->ReleaseProcess();
    // Asks the helper to shut down.
    proxy.reset();
    EndHelper(std::move(helper), pid);
}

// Whatever happened to it, the helper is reaped here: one that ended on its
// own is a zombie until then, still "there" though no longer listed.
void ProxyReaper::EndHelper(std::unique_ptr<ChildProcess> helper, int32_t pid)
{
    if (!helper)
        return;
    helper->CloseLifeline();
    // A helper whose pid was never learnt has been killed already.
    if (pid < 1 || helper->WaitForExit(exitWait))
        return;
    Logger::Log("ProxyManager::DestroyProxy: proxy process not terminating; force killing proxy process..",
        kLogError);
    helper->Kill();
}
