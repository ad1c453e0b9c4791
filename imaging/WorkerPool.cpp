/*
 * Spreads numbered jobs over worker threads and the calling thread. For a shared run, the caller
 * queues a Batch held on its own stack; workers take indices from the front batch while the caller
 * takes them from its own, then waits for those still running elsewhere. One mutex guards the
 * queue and the counts of queued batches, and it is released while a job runs. Since callers work
 * through their own batches, a call completes even if no worker ever reaches it.
 */
#include "imaging/WorkerPool.h"

#include <algorithm>
#include <sched.h>
#include <system_error>

namespace KETA {

WorkerPool& WorkerPool::Get()
{
    static WorkerPool pool;
    return pool;
}

WorkerPool::WorkerPool()
{
    Start(AffinityCores());
}

WorkerPool::~WorkerPool()
{
    Stop();
}

size_t WorkerPool::AffinityCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(CPU_COUNT(&set), 1);
    return std::max(std::thread::hardware_concurrency(), 1u);
}

void WorkerPool::SetThreadCount(size_t count)
{
    ScopedLock lock(resizing);
    Stop();
    Start(count == 0 ? AffinityCores() : count);
}

size_t WorkerPool::ThreadCount()
{
    ScopedLock lock(mutex);
    return threadCount;
}

void WorkerPool::Start(size_t total)
{
    std::vector<std::jthread> started;
    {
        ScopedLock lock(mutex);
        stopping = false;
    }
    // The caller of Run is one of the threads.
    for (size_t i = 1; i < total; ++i) {
        try {
            started.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            break; // fewer workers; callers do the rest themselves
        }
    }
    ScopedLock lock(mutex);
    // With total 4 and every start succeeding, three workers plus the caller give 4.
    threadCount = started.size() + 1;
    threads = std::move(started);
}

void WorkerPool::Stop()
{
    std::vector<std::jthread> stopped;
    {
        ScopedLock lock(mutex);
        // Set under the mutex, so a worker cannot test its wait condition before this and then
        // sleep through the notice.
        stopping = true;
        stopped = std::move(threads);
        threads.clear();
        threadCount = 1;
    }
    wake.NotifyAll();
    // Joined outside the lock: a worker ends the job it holds first. Batches
    // still queued are finished by their callers.
    stopped.clear();
}

bool WorkerPool::Claim(Batch& batch, size_t& index)
{
    if (batch.next >= batch.count)
        return false;
    index = batch.next++;
    // A batch leaves the queue with its last index, so workers find only batches with work left,
    // which is why Work ignores the result. With count 3, the third claim makes next 3 and erases
    // it.
    if (batch.next == batch.count)
        std::erase(queue, &batch);
    return true;
}

std::exception_ptr WorkerPool::RunOne(const Batch& batch, size_t index)
{
    // An exception is returned rather than let out, so the job still counts as done and the
    // caller's wait can end.
    try {
        (*batch.job)(index);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void WorkerPool::Work()
{
    UniqueLock lock(mutex);
    for (;;) {
        wake.Wait(lock, [this]() REQUIRES(mutex) { return stopping || !queue.empty(); });
        if (stopping)
            return;
        Batch& batch = *queue.front();
        size_t index = 0;
        Claim(batch, index);
        lock.Unlock();
        const std::exception_ptr error = RunOne(batch, index);
        lock.Lock();
        if (error && !batch.error)
            batch.error = error;
        // The caller waits for this under the same mutex, so the batch lives.
        if (++batch.done == batch.count)
            batch.finished.NotifyAll();
    }
}

void WorkerPool::Run(size_t count, const std::function<void(size_t)>& job)
{
    if (count == 0)
        return;
    Batch batch;
    batch.job = &job;
    batch.count = count;
    // Alone, the shared mutex is not taken at all: other scenes hold it.
    if (count == 1 || Alone::OnThisThread())
        RunHere(batch);
    else
        RunShared(batch);
    if (batch.error)
        std::rethrow_exception(batch.error);
}

void WorkerPool::RunHere(Batch& batch)
{
    for (size_t i = 0; i < batch.count; ++i) {
        const std::exception_ptr error = RunOne(batch, i);
        if (error && !batch.error)
            batch.error = error;
    }
}

void WorkerPool::RunShared(Batch& batch)
{
    UniqueLock lock(mutex);
    if (threads.empty()) {
        lock.Unlock();
        RunHere(batch);
        return;
    }
    queue.push_back(&batch);
    lock.Unlock();
    wake.NotifyAll();
    lock.Lock();
    size_t index = 0;
    while (Claim(batch, index)) {
        lock.Unlock();
        const std::exception_ptr error = RunOne(batch, index);
        lock.Lock();
        if (error && !batch.error)
            batch.error = error;
        ++batch.done;
    }
    // Jobs claimed by workers may still be running and using this batch, so it must not go out of
    // scope yet.
    batch.finished.Wait(lock, [&batch] { return batch.done == batch.count; });
}

} // namespace KETA
