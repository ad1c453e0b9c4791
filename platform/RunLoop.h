// A thread's loop: runs the handlers of the descriptors it watches (the ports
// that thread serves) and the work other threads post to it, until stopped.
// Owned by the code that runs it; the main thread's loop is process-wide.
#pragma once

#include "platform/Mutex.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>

class RunLoop {
public:
    RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The main thread's loop, which `main` turns in slices.
    static RunLoop& Main();

    // Calls `onReadable` on the loop's thread whenever `fd` is readable.
    void AddSource(int fd, std::function<void()> onReadable) EXCLUDES(mutex);
    void RemoveSource(int fd) EXCLUDES(mutex);
    // Runs `work` once on the loop's thread, after the work posted before it.
    void Post(std::function<void()> work) EXCLUDES(mutex);

    // Runs until Stop(); returns at once when stopped already.
    void Run();
    // Runs for about `slice` (or until stopped); false once stopped.
    bool RunFor(std::chrono::milliseconds slice);
    // From any thread, also before Run() starts: the loop stays stopped.
    void Stop();
    bool IsStopped() const { return stopped.load(); }
    // Readable once the loop is stopped: lets a handler give up a long wait.
    int StopFd() const { return stopFd.Get(); }

private:
    // Both run the handlers and posted work without the mutex, which they may take.
    void Turn(int timeoutMs) EXCLUDES(mutex);
    void RunPosted() EXCLUDES(mutex);

    UniqueFd wakeFd;
    UniqueFd stopFd;
    std::atomic<bool> stopped{false};
    Mutex mutex;
    std::map<int, std::function<void()>> sources GUARDED_BY(mutex);
    std::deque<std::function<void()>> posted GUARDED_BY(mutex);
};
