// Leaving headless mode with 64 saved cameras that are not connected, as the
// real QVXService program does it: the time from the command to its reply,
// the most memory the service held before and after (peak resident MiB), and
// its CPU over the seconds after (while every camera shows the no-device
// picture). Two cases: the largest
// saved size in no scene, and a live-view size shown by two scenes.
//
//   qvx_headless_bench [--seconds=N] [--before=PROGRAM]
//
// With --before, each case runs first with PROGRAM (an earlier build of the
// service) and then with this build, so that both stand side by side in one run.
// Each service may map at most 8 GiB: an earlier build that wanted tens of
// gigabytes for the largest size then ends instead of taking the machine's memory.
#include "core/MessagePort.h"
#include "core/PortClient.h"
#include "core/PortNames.h"
#include "protobuf/QVXServiceAPI.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/TestEnvironment.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kModel = "Movrin Zarn R8";
constexpr int32_t kCameras = 64;

struct Case {
    const char* name;
    int32_t width;
    int32_t height;
    bool inScenes;
};

struct Figures {
    std::string error;
    double leaveMs = 0.0;
    int64_t peakBeforeMiB = 0;
    int64_t peakAfterMiB = 0;
    double cpuPerSecond = 0.0;
};

// The process's user and system CPU so far (fields 14 and 15 of its "stat").
double CpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const size_t name = text.rfind(')');
    unsigned long user = 0;
    unsigned long system = 0;
    if (name == std::string::npos
        || std::sscanf(text.c_str() + name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
               &system)
            != 2)
        return 0.0;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Figures Run(const Case& c, const std::string& program, int seconds)
{
    qvxtest::SaveDisconnectedCameras(kModel, kCameras, c.width, c.height, c.inScenes);
    qvxtest::ServiceProcess service({}, program);
    Figures figures;
    if (!service.WaitUntilServing()) {
        figures.error = "the service did not start";
        return figures;
    }
    figures.peakBeforeMiB = service.PeakResidentMiB().value_or(0);
    const auto start = std::chrono::steady_clock::now();
    qvxapi::APICommand leave;
    leave.set_command_type(qvxapi::APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING);
    qvxapi::APIResponse response;
    MessagePort port;
    SetRemotePortName(&port, PortName(PortKind::kCommand));
    // An earlier build may take far longer than a command may.
    if (!SendAPICommandWithin(&port, &leave, &response, std::chrono::minutes(2))) {
        figures.peakAfterMiB = service.PeakResidentMiB().value_or(0);
        figures.error = service.ResidentMiB() ? "headless mode did not end" : "the service ended";
        return figures;
    }
    figures.leaveMs
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpuStart = CpuSeconds(service.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    figures.cpuPerSecond = (CpuSeconds(service.Pid()) - cpuStart) / seconds;
    figures.peakAfterMiB = service.PeakResidentMiB().value_or(0);
    service.Signal(SIGTERM);
    service.WaitForExit();
    return figures;
}

void Print(const Case& c, const std::string& program, const Figures& f)
{
    std::cout << c.name << ", " << (program.empty() ? "this build" : program) << ": ";
    if (!f.error.empty()) {
        std::cout << f.error << " (peak " << f.peakAfterMiB << " MiB)\n";
        return;
    }
    std::printf("leaving %.0f ms, peak %lld -> %lld MiB, then %.2f CPU seconds a second\n", f.leaveMs,
        static_cast<long long>(f.peakBeforeMiB), static_cast<long long>(f.peakAfterMiB), f.cpuPerSecond);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 3;
    std::string before;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--seconds="))
            seconds = std::max(std::atoi(arg.c_str() + 10), 1);
        else if (arg.starts_with("--before="))
            before = arg.substr(9);
        else {
            std::cerr << "usage: qvx_headless_bench [--seconds=N] [--before=PROGRAM]\n";
            return 2;
        }
    }
    setenv("QVX_SYSTEM_ROOT", QVX_BENCH_SYSTEM_ROOT, 1);
    // Inherited by every service started.
    const rlim_t mapped = rlim_t{8} << 30;
    const rlimit limit{mapped, mapped};
    setrlimit(RLIMIT_AS, &limit);
    const Case cases[] = {
        {"64 cameras at 4096 x 4096, in no scene", 4096, 4096, false},
        {"64 cameras at 1024 x 576, in two scenes", 1024, 576, true},
    };
    for (const Case& c : cases) {
        if (!before.empty())
            Print(c, before, Run(c, before, seconds));
        Print(c, {}, Run(c, {}, seconds));
    }
    return 0;
}
