// Each test process runs in a data folder and a port namespace of its own, so
// tests never touch the real home folder and can run side by side, and meets
// no Wi-Fi camera that it did not pair.
#pragma once

#include <string>
#include <vector>

namespace qvxtest {

// The temporary folder that XDG_DATA_HOME points at for this process.
const std::string& DataHome();

// The port namespace (QVX_PORT_NAMESPACE) of this process.
const std::string& PortNamespace();

// The proxy helpers' scenario (QVX_PROXY_SCENARIO) is one file for the process.
// Every test starts with no Wi-Fi camera paired in it (kNothingPaired), so a
// helper that a test did not ask for opens no camera.
inline constexpr const char* kNothingPaired = "no_camera_paired: true\n";
// Writes `text` as the scenario of the helpers started from now on, those of
// a service started earlier included, and points QVX_PROXY_SCENARIO at it.
void UseProxyScenario(const std::string& text);

// The shared-memory objects of this process's namespace that still exist
// ("/<namespace>.<name>"); every test program fails when it leaves one behind.
std::vector<std::string> SharedMemoryLeftovers();
// Removes them (for a program that was killed and could not).
void RemoveSharedMemoryLeftovers();

} // namespace qvxtest
