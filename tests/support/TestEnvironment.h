// Each test process runs in a data folder and a port namespace of its own, so
// tests never touch the real home folder and can run side by side.
#pragma once

#include <string>
#include <vector>

namespace qvxtest {

// The temporary folder that XDG_DATA_HOME points at for this process.
const std::string& DataHome();

// The port namespace (QVX_PORT_NAMESPACE) of this process.
const std::string& PortNamespace();

// The shared-memory objects of this process's namespace that still exist
// ("/<namespace>.<name>"); every test program fails when it leaves one behind.
std::vector<std::string> SharedMemoryLeftovers();
// Removes them (for a program that was killed and could not).
void RemoveSharedMemoryLeftovers();

} // namespace qvxtest
