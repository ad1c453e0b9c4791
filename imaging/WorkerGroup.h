// The short-lived worker threads of one render step. Every worker is joined
// before the group goes, so a step never outlives its caller's locks.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace KETA {

class WorkerGroup {
public:
    WorkerGroup() = default;
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;
    ~WorkerGroup() { Join(); }

    // Starts `job` on a thread of its own; when no thread can be started the
    // job runs on the caller, so a render never fails for want of threads.
    void Run(std::function<void()> job);
    void Join();

private:
    std::vector<std::jthread> workers;
};

} // namespace KETA
