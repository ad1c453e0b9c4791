#include "platform/ProcessList.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsProcessId(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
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

std::vector<std::string> ListOwnProcessNames()
{
    std::vector<std::string> names;
    const uid_t self = getuid();
    // Processes come and go while the folder is read: errors end the listing
    // (the watchdog's thread must never see an exception), they do not throw.
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc", error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::filesystem::path& dir = entry->path();
        if (!IsProcessId(dir.filename().string()))
            continue;
        struct stat info {};
        if (stat(dir.c_str(), &info) != 0 || info.st_uid != self)
            continue;
        std::string name;
        if (ReadProcessName(dir, name))
            names.push_back(std::move(name));
    }
    return names;
}
