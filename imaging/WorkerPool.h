// The process's render workers: threads that live as long as the process,
// as many as the cores it may run on (its CPU affinity), shared by every
// pipeline. A caller hands over numbered jobs, works on them itself too and
// returns when all are done, so a busy pool never stalls a render. A caller
// may ask (Alone) to run its jobs itself.
#pragma once

#include "platform/Mutex.h"

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace KETA {

class WorkerPool {
public:
    static WorkerPool& Get();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Threads that work on one call, the caller's included; 0 restores the
    // number of cores the process may run on.
    void SetThreadCount(size_t count) EXCLUDES(mutex);
    size_t ThreadCount() EXCLUDES(mutex);
    static size_t AffinityCores();

    // job(0) ... job(count - 1), in any order and on any thread (on the
    // calling thread alone while an Alone lives on it). The first exception a
    // job throws is thrown here once every job has ended.
    void Run(size_t count, const std::function<void(size_t)>& job) EXCLUDES(mutex);

    // While one lives on a thread, that thread's Run wakes no worker: waking
    // them costs more CPU than they save on work that is in time without them.
    class Alone {
    public:
        Alone() { ++depth; }
        ~Alone() { --depth; }
        Alone(const Alone&) = delete;
        Alone& operator=(const Alone&) = delete;

        static bool OnThisThread() { return depth > 0; }

    private:
        static inline thread_local int depth = 0;
    };

private:
    // Its counts and error are the pool's mutex's (which the analysis cannot
    // name from here): Claim and the workers change them with it held.
    struct Batch {
        const std::function<void(size_t)>* job = nullptr;
        size_t count = 0;
        size_t next = 0;
        size_t done = 0;
        std::exception_ptr error;
        ConditionVariable finished;
    };

    WorkerPool();
    // Stop joins the workers, which take the mutex.
    void Start(size_t threads) EXCLUDES(mutex);
    void Stop() EXCLUDES(mutex);
    void Work() EXCLUDES(mutex);
    // Claims the next job of `batch`; false when none is left.
    bool Claim(Batch& batch, size_t& index) REQUIRES(mutex);
    static std::exception_ptr RunOne(const Batch& batch, size_t index);
    // Every job of `batch` on this thread, without the mutex.
    static void RunHere(Batch& batch);
    // With the workers' help, when there are workers.
    void RunShared(Batch& batch) EXCLUDES(mutex);

    Mutex resizing ACQUIRED_BEFORE(mutex); // serialises SetThreadCount
    Mutex mutex;
    ConditionVariable wake;
    std::deque<Batch*> queue GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    size_t threadCount GUARDED_BY(mutex) = 1;
    std::vector<std::jthread> threads GUARDED_BY(mutex);
};

} // namespace KETA
