/*
 * Reads the calling thread's own CPU clock; a failed read gives zero.
 */
#include "platform/ThreadCpuTime.h"

#include <ctime>

std::chrono::nanoseconds ThreadCpuTime()
{
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return {};
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
