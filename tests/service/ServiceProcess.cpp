/*
 * Starts a service program as a child process, watches it until it ends, and gives tests the means
 * to feed it and observe it. The constructor forks or spawns the child and keeps its pid;
 * WaitForExit is the one place that fills in the exit status, and signals, memory figures and the
 * destructor check that status before touching the pid. The free functions work from outside the
 * process: they read /proc and the log, send a command to its port, compare frames of a scene, and
 * write scenario and save files into the test's folders.
 */
#include "tests/service/ServiceProcess.h"

#include "core/GlobalSettings.h"
#include "core/MessagePort.h"
#include "core/PortNames.h"
#include "core/SaveFolders.h"
#include "protobuf/MessageBytes.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace qvxtest {
namespace {

// Gives an empty string when the file cannot be opened, so a thread that ends during the listing
// leaves blanks instead of an error.
std::string FirstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// What a hung service is doing: its signal masks and where each thread waits.
std::string DescribeProcess(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string text;
    for (const std::string& line : ReadLines(folder + "/status")) {
        if (line.rfind("State", 0) == 0 || line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd", 0) == 0)
            text += "  " + line + "\n";
    }
    // With an error code, a task folder that has already gone gives an empty loop instead of an
    // exception.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(folder + "/task", error)) {
        const std::string at = task.path().string();
        text += "  thread " + task.path().filename().string() + " " + FirstLine(at + "/comm") + " wchan "
            + FirstLine(at + "/wchan") + " syscall " + FirstLine(at + "/syscall") + "\n";
    }
    return text;
}

} // namespace

ServiceProcess::ServiceProcess(const std::string& scenario, const std::string& program,
    const std::string& errorFile, std::optional<DescriptorLimits> descriptors)
{
    // The variable is changed in the calling process, and the child gets it through environ. It
    // outlives this object, so an empty scenario has to unset it or the child would inherit the
    // one from an earlier start.
    if (scenario.empty())
        unsetenv("QVX_KPX_SCENARIO");
    else
        setenv("QVX_KPX_SCENARIO", scenario.c_str(), 1);
    std::string path = program.empty() ? QVX_SERVICE_PATH : program;
    char* argv[] = {path.data(), nullptr};
    // posix_spawn has no standard attribute for resource limits, so only a start with limits takes
    // the fork path below.
    if (!descriptors) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!errorFile.empty())
            posix_spawn_file_actions_addopen(
                &actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns an error number instead of -1 and leaves the pid unspecified on
        // failure; -1 makes Started() false.
        if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    // Set in the child alone: a hard limit once lowered cannot be raised again.
    const rlimit limits{descriptors->soft, descriptors->hard};
    // A failed fork stores -1, the same mark as a failed spawn. A failed exec is different:
    // Started() is true and the child ends with status 127.
    pid = fork();
    if (pid == 0) {
        // Only what is safe between fork and exec in a process of threads.
        if (!errorFile.empty()) {
            // The copy made by dup2 does not carry O_CLOEXEC, so stderr survives the exec while
            // this extra descriptor closes.
            const int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (error < 0 || dup2(error, STDERR_FILENO) < 0)
                _exit(127);
        }
        // Lowered only after the error file is open, so that a very small limit cannot make that
        // open fail.
        if (setrlimit(RLIMIT_NOFILE, &limits) == 0)
            execve(path.c_str(), argv, environ);
        // Reached only when a call above failed. _exit skips the exit handlers and stream flushing
        // that the child copied from its parent.
        _exit(127);
    }
}

// Once a status is stored the child has been reaped and its pid may belong to another process, so
// nothing is killed then. Otherwise the blocking wait makes sure the service is gone before its
// leftovers are removed.
ServiceProcess::~ServiceProcess()
{
    if (pid > 0 && !status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // A killed service cannot remove its frame channels.
        RemoveSharedMemoryLeftovers();
    }
}

bool ServiceProcess::WaitUntilServing(std::chrono::milliseconds timeout) const
{
    return pid > 0 && WaitUntilServed(PortName(PortKind::kCommand), timeout);
}

void ServiceProcess::Signal(int signal) const
{
    if (pid > 0 && !status)
        kill(pid, signal);
}

// Polls every 5 ms and keeps the result, so later calls return it at once. An exit with 3 gives 3,
// and an end by SIGKILL gives -9. The child is checked before the deadline, so even a zero timeout
// notices one that has already ended.
std::optional<int> ServiceProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0 && !status) {
        int raw = 0;
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        else if (std::chrono::steady_clock::now() >= deadline)
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid > 0 && !status)
        std::cerr << "the service did not end in time:\n" << DescribeProcess(pid);
    return status;
}

// Reads word by word: for "VmRSS: 2048 kB" the key "VmRSS:" matches and the next word gives 2048.
// `name` is passed without the colon.
size_t ProcessStatusKiB(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    const std::string wanted = name + ":";
    while (status >> key) {
        size_t kib = 0;
        if (key == wanted && status >> kib)
            return kib;
    }
    return 0;
}

double CpuSecondsOf(const std::string& statPath)
{
    std::ifstream file(statPath);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. The text two characters further on starts with the state.
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0.0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0.0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14)
            ticks += std::atof(field.c_str());
    }
    // With 100 ticks a second, a utime of 150 and an stime of 50 give 2.0 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCpuSeconds(pid_t pid)
{
    return CpuSecondsOf("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<int64_t> ServiceProcess::StatusMiB(const std::string& name) const
{
    if (pid <= 0 || status)
        return std::nullopt;
    const size_t kib = ProcessStatusKiB(pid, name);
    // An ended child that has not been reaped still has a status file, but without memory lines,
    // so it also lands here.
    if (kib == 0)
        return std::nullopt; // gone meanwhile: a live process always has some
    // Rounds down: 2047 KiB gives 1, and less than 1024 KiB gives 0, not an empty result.
    return int64_t(kib / 1024);
}

std::vector<std::string> ServiceLogTexts(const std::string& dataHome)
{
    std::vector<std::string> texts;
    for (const std::string& line :
        ReadLines((dataHome.empty() ? DataHome() : dataHome) + "/QVXService/log.txt")) {
        // Lines that do not parse are left out, so an index into the result is not a line number
        // of the log.
        if (const auto parsed = ParseLogLine(line))
            texts.push_back(parsed->text);
    }
    return texts;
}

void LogEverything()
{
    GlobalSettings::SetLogLevel(4, true);
}

std::string WriteScenario(const std::string& name, const std::string& text)
{
    const std::string path = DataHome() + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is written out before
    // its path is returned.
    std::ofstream(path) << text;
    return path;
}

bool LeaveHeadlessMode()
{
    using namespace std::chrono_literals;
    const auto looked = [] {
        const std::vector<std::string> texts = ServiceLogTexts();
        return std::count(texts.begin(), texts.end(), "CameraEvent::Send: camera pairing detected");
    };
    // Counted before the command is sent, because the service may log the new line before its
    // response is handled here. If the count was 1, the wait below ends when it changes, normally
    // to 2.
    const auto before = looked();
    qvxapi::APICommand command;
    command.set_command_type(qvxapi::APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING);
    qvxapi::APIResponse response;
    if (!SendPeerCommand(PortName(PortKind::kCommand), command, &response)
        || response.response_code() != qvxapi::APIResponse::SUCCESS)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (looked() == before) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool SceneShowsMovingFrames(int32_t sceneId)
{
    using namespace std::chrono_literals;
    FrameChannelReader reader;
    std::vector<uint8_t> first;
    std::vector<uint8_t> later;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Each round takes a new first frame and compares it with one read 100 ms later. A channel
    // that cannot be opened or read yet is tried again, and a still picture gives false after
    // about 10 s.
    while (std::chrono::steady_clock::now() < deadline) {
        if (reader.Open(sceneId) && reader.Read(&first, false)) {
            std::this_thread::sleep_for(100ms);
            if (reader.Read(&later, false) && later != first)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void WriteRecord(const std::string& path, const qvxapi::APICommand& record)
{
    const std::vector<uint8_t> bytes = SerializeMessage(record);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Each camera goes into the camera record and into one scene record under the same model and
// serial number. Camera 40 goes to scenes[1], which has id 2, with z order 8. Camera 64 would
// return to scene 1 at z order 0, so 32 per scene holds for counts up to 64.
void SaveDisconnectedCameras(
    const std::string& model, int32_t count, int32_t width, int32_t height, bool inScenes)
{
    qvxapi::APICommand cameras;
    cameras.set_command_type(qvxapi::APICommand::COMMAND_TYPE_UNSPECIFIED);
    qvxapi::APICommand scenes[2];
    for (int32_t scene = 0; scene < 2; ++scene) {
        scenes[scene].set_command_type(qvxapi::APICommand::COMMAND_TYPE_UNSPECIFIED);
        scenes[scene].add_scenes()->set_id(scene + 1);
    }
    for (int32_t i = 0; i < count; ++i) {
        const std::string serial = "S" + std::to_string(i);
        qvxapi::APICamera* saved = cameras.add_cameras();
        saved->set_model_name(model);
        saved->set_serial_number(serial);
        saved->set_frame_width(width);
        saved->set_frame_height(height);
        qvxapi::APICamera* shown = scenes[(i / 32) % 2].add_cameras();
        shown->set_model_name(model);
        shown->set_serial_number(serial);
        shown->set_connection_type(qvxapi::APICamera::USB);
        shown->mutable_frame_modifier()->set_z_order(i % 32);
        shown->mutable_frame_modifier()->mutable_layout()->set_x1(1);
        shown->mutable_frame_modifier()->mutable_layout()->set_y1(1);
    }
    WriteRecord(GetCameraSaveDirectory() + "/cameras", cameras);
    // Both scene files are either rewritten or removed, so none from an earlier call stays behind;
    // removing a file that does not exist is no error.
    for (int32_t scene = 0; scene < 2; ++scene) {
        const std::string path = GetSceneSaveDirectory() + "/scene" + std::to_string(scene + 1);
        if (inScenes)
            WriteRecord(path, scenes[scene]);
        else
            std::filesystem::remove(path);
    }
}

} // namespace qvxtest
