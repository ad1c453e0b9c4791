#include "imaging/WorkerGroup.h"

#include <system_error>

namespace KETA {

void WorkerGroup::Run(std::function<void()> job)
{
    try {
        workers.emplace_back(job);
    } catch (const std::system_error&) {
        job();
    }
}

void WorkerGroup::Join()
{
    // jthread joins when it is destroyed.
    workers.clear();
}

} // namespace KETA
