// The real QVXService program, started for one test in the test's own data
// folder and port namespace, and ended (SIGKILL) when the test is done with it.
#pragma once

#include "protobuf/QVXServiceAPI.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace qvxtest {

// A sanitizer keeps freed memory aside and shadows what is used: the service's
// memory figures are bounded in the normal tree only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresAreTrue = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryFiguresAreTrue = false;
#else
inline constexpr bool kMemoryFiguresAreTrue = true;
#endif
#else
inline constexpr bool kMemoryFiguresAreTrue = true;
#endif

// The limits of open descriptors a process starts with.
struct DescriptorLimits {
    rlim_t soft;
    rlim_t hard;
};

class ServiceProcess {
public:
    // `scenario`: the simulated cameras' scenario file (none when empty);
    // `program`: another build of the service (the service benchmark sets one
    // beside the other), by default the one built with the tests;
    // `errorFile`: where its stderr goes (the test's own when empty);
    // `descriptors`: its limits of open descriptors, by default the test's own.
    explicit ServiceProcess(const std::string& scenario = {}, const std::string& program = {},
        const std::string& errorFile = {}, std::optional<DescriptorLimits> descriptors = std::nullopt);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    // Waits until the command port is served.
    bool WaitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    void Signal(int signal) const;
    // The exit status, or minus the signal that ended it; nothing after `timeout`.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The memory the running service holds now, and the most it has held, in
    // MiB; nothing once it has ended.
    std::optional<int64_t> ResidentMiB() const { return StatusMiB("VmRSS"); }
    std::optional<int64_t> PeakResidentMiB() const { return StatusMiB("VmHWM"); }

private:
    // The figure `name` of the process's status ("VmRSS", ...), in MiB.
    std::optional<int64_t> StatusMiB(const std::string& name) const;

    pid_t pid = -1;
    std::optional<int> status;
};

// A figure of the process's /proc status in KiB, by its name ("VmHWM",
// "RssAnon", ...); 0 when it has none.
size_t ProcessStatusKiB(pid_t pid, const std::string& name);
// User and system CPU seconds of a process or thread, from its "stat" file
// under /proc; 0 when it cannot be read.
double CpuSecondsOf(const std::string& statPath);
double ProcessCpuSeconds(pid_t pid);
// The texts of the lines in the service's "log.txt", in order; of the
// service of another data folder than the test's when `dataHome` is given.
std::vector<std::string> ServiceLogTexts(const std::string& dataHome = {});
// Writes "config.plist" so that the service logs every level.
void LogEverything();
// Writes a scenario file into the data folder and returns its path.
std::string WriteScenario(const std::string& name, const std::string& text);
// Sends SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING; true once it succeeded and
// the service has looked for the USB cameras and the paired Wi-Fi camera after
// it, so that a camera plugged or paired from then on is met by its own
// reaction alone. The log must admit info lines.
bool LeaveHeadlessMode();
// Two reads of the scene's channel, within 10 s, that differ: a live camera's bars move.
bool SceneShowsMovingFrames(int32_t sceneId);
// Writes `record` whole to `path`, as the service saves it.
void WriteRecord(const std::string& path, const qvxapi::APICommand& record);
// Saves `count` cameras of `model` (serials "S0", "S1", ...) at `width` x
// `height` that are not connected; with `inScenes` scenes 1 and 2 show them,
// 32 each, so that they stay held (else those scenes have no file).
void SaveDisconnectedCameras(
    const std::string& model, int32_t count, int32_t width, int32_t height, bool inScenes);

} // namespace qvxtest
