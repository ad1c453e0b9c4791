#include "platform/AppSupport.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace AppSupport {
namespace {

constexpr mode_t kFolderMode = 0700;

std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string HomeFolder()
{
    std::string home = EnvironmentValue("HOME");
    if (!home.empty())
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr
        || found->pw_dir == nullptr)
        return "";
    return found->pw_dir;
}

} // namespace

std::string Folder()
{
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rule says.
    const std::string dataHome = EnvironmentValue("XDG_DATA_HOME");
    if (!dataHome.empty() && dataHome.front() == '/')
        return dataHome;
    const std::string home = HomeFolder();
    if (home.empty())
        return "";
    return home + "/.local/share";
}

bool MakeFolders(const std::string& path)
{
    if (path.empty())
        return false;
    // One level at a time, each made 0700 and set so explicitly: the caller's
    // umask can neither open a folder to others nor close it to us.
    std::filesystem::path made;
    for (const std::filesystem::path& part : std::filesystem::path(path)) {
        made /= part;
        if (::mkdir(made.c_str(), kFolderMode) == 0)
            ::chmod(made.c_str(), kFolderMode);
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // Ours from an earlier run, perhaps made under a wider umask.
    if ((info.st_mode & 07777) != kFolderMode)
        ::chmod(path.c_str(), kFolderMode);
    return true;
}

} // namespace AppSupport
