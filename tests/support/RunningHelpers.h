// The proxy helpers of this test process's port namespace that run now, for
// tests that watch helpers come and go without a handle on them.
#pragma once

#include "platform/ProcessList.h"
#include "tests/support/TestEnvironment.h"

#include <sys/types.h>
#include <vector>

namespace qvxtest {

inline std::vector<pid_t> RunningProxyHelpers()
{
    std::vector<pid_t> running;
    for (const ProcessEntry& process : ListOwnProcesses()) {
        if (process.name == "QVXProxy_x86_64"
            && ReadProcessEnvironment(process.pid, "QVX_PORT_NAMESPACE").value_or("") == PortNamespace())
            running.push_back(process.pid);
    }
    return running;
}

} // namespace qvxtest
