// The end of every proxy helper the ProxyManager lets go, on a thread of its
// own: the helper's shutdown request, its lifeline closed, the wait for its
// end, SIGKILL once Proxy::Timing::exitWait has passed, and its reaping. So no
// command or reaction waits for a helper to end; only a new helper of the same
// slot must, since the old one holds the slot's ports until it ends. Owned by
// the ProxyManager; its destruction ends every helper still held, each within
// its bound, and joins the thread.
#pragma once

#include "camera/Proxy.h"
#include "platform/Mutex.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <utility>

class ChildProcess;

class ProxyReaper {
public:
    explicit ProxyReaper(std::chrono::milliseconds exitWait);
    ProxyReaper(const ProxyReaper&) = delete;
    ProxyReaper& operator=(const ProxyReaper&) = delete;
    ~ProxyReaper();

    // Takes over `proxy` of `slot`, whose camera is detached and frame port gone.
    void Hand(int slot, std::unique_ptr<Proxy> proxy) EXCLUDES(mutex);
    // Returns once no helper of `slot` is held, or none at all (a negative slot).
    void WaitUntilEnded(int slot) EXCLUDES(mutex);

private:
    void Run() EXCLUDES(mutex);
    bool Holds(int slot) const REQUIRES(mutex);
    void End(std::unique_ptr<Proxy> proxy);
    void EndHelper(std::unique_ptr<ChildProcess> helper, int32_t pid);

    const std::chrono::milliseconds exitWait;
    mutable Mutex mutex;
    ConditionVariable changed;
    // By slot, in the order handed; the front stays until it has ended.
    std::deque<std::pair<int, std::unique_ptr<Proxy>>> held GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    // Started last, once everything it reads is made.
    std::thread thread;
};
