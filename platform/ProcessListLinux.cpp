#include "platform/ProcessList.h"

#include "platform/UniqueFd.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

// This C library's header lacks the C++ linkage of its neighbours.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

bool IsProcessId(const std::string& name)
{
    if (name.empty() || name.size() > 9)
        return false;
    for (char c : name) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::filesystem::path ProcessDir(pid_t pid)
{
    return std::filesystem::path("/proc") / std::to_string(pid);
}

// The base name of argv[0]; the kernel's short name (comm) holds only 15
// characters, too few for the helpers' names.
bool ReadProcessName(const std::filesystem::path& processDir, std::string& name)
{
    std::ifstream cmdline(processDir / "cmdline", std::ios::binary);
    std::string argv0;
    if (!cmdline || !std::getline(cmdline, argv0, '\0') || argv0.empty())
        return false;
    const size_t slash = argv0.rfind('/');
    name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    return !name.empty();
}

} // namespace

std::optional<ProcessEntry> ReadOwnProcess(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::filesystem::path dir = ProcessDir(pid);
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0 || info.st_uid != getuid())
        return std::nullopt;
    ProcessEntry entry{pid, {}};
    if (!ReadProcessName(dir, entry.name))
        return std::nullopt;
    return entry;
}

std::vector<ProcessEntry> ListOwnProcesses()
{
    std::vector<ProcessEntry> processes;
    // Processes come and go while the folder is read: errors end the listing
    // (the watchdog's thread must never see an exception), they do not throw.
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc", error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string id = entry->path().filename().string();
        if (!IsProcessId(id))
            continue;
        if (auto process = ReadOwnProcess(pid_t(std::stol(id))))
            processes.push_back(std::move(*process));
    }
    return processes;
}

std::vector<std::string> ListOwnProcessNames()
{
    std::vector<std::string> names;
    for (ProcessEntry& process : ListOwnProcesses())
        names.push_back(std::move(process.name));
    return names;
}

std::optional<std::string> ReadProcessEnvironment(pid_t pid, const std::string& variable)
{
    if (pid <= 0)
        return std::nullopt;
    std::ifstream environment(ProcessDir(pid) / "environ", std::ios::binary);
    const std::string prefix = variable + "=";
    for (std::string entry; environment && std::getline(environment, entry, '\0');) {
        if (entry.compare(0, prefix.size(), prefix) == 0)
            return entry.substr(prefix.size());
    }
    return std::nullopt;
}

bool SignalProcessIf(pid_t pid, int signal, const std::function<bool(pid_t)>& stillMatches)
{
    if (pid <= 0)
        return false;
    // From here on the descriptor names this one process, whatever its number
    // comes to mean later; the check below reads the process it names.
    UniqueFd process(pidfd_open(pid, 0));
    if (!process || !stillMatches(pid))
        return false;
    return pidfd_send_signal(process.Get(), signal, nullptr, 0) == 0;
}
