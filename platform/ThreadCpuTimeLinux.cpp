#include "platform/ThreadCpuTime.h"

#include <sys/resource.h>

std::chrono::microseconds ThreadUserTime()
{
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return {};
    return std::chrono::seconds(usage.ru_utime.tv_sec) + std::chrono::microseconds(usage.ru_utime.tv_usec);
}
