/*
 * Reads and raises the soft limit of open descriptors through getrlimit and setrlimit.
 */
#include "platform/DescriptorLimit.h"

#include <cstdint>
#include <sys/resource.h>

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

size_t DescriptorLimit()
{
    rlimit limit{};
    // A failed read and an unlimited soft limit both give SIZE_MAX.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return size_t(limit.rlim_cur);
}
