// The process's render workers: threads that live as long as the process,
// as many as the cores it may run on (its CPU affinity), shared by every
// pipeline. A caller hands over numbered jobs, works on them itself too and
// returns when all are done, so a busy pool never stalls a render.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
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
    void SetThreadCount(size_t count);
    size_t ThreadCount();
    static size_t AffinityCores();

    // job(0) ... job(count - 1), in any order and on any thread. The first
    // exception a job throws is thrown here once every job has ended.
    void Run(size_t count, const std::function<void(size_t)>& job);

private:
    struct Batch {
        const std::function<void(size_t)>* job = nullptr;
        size_t count = 0;
        size_t next = 0;
        size_t done = 0;
        std::exception_ptr error;
        std::condition_variable finished;
    };

    WorkerPool();
    void Start(size_t threads);
    void Stop();
    void Work();
    // Claims the next job of `batch` (the mutex held); false when none is left.
    bool Claim(Batch& batch, size_t& index);
    static std::exception_ptr RunOne(const Batch& batch, size_t index);

    std::mutex resizing; // serialises SetThreadCount
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Batch*> queue;
    bool stopping = false;
    size_t threadCount = 1;
    std::vector<std::jthread> threads;
};

} // namespace KETA
