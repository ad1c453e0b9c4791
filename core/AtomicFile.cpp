/*
 * Replaces a file as a whole by way of a temporary file in the same folder, and clears away
 * temporary files that an ended process left. WriteFileAtomically must write, sync and close the
 * new file before it renames it, so that the final name never points to data that is not yet on
 * disk. Until the rename succeeds, a TemporaryFile object removes the new file on each early
 * return. The removal functions recognise leftovers by the name pattern the save uses, so the two
 * must change together.
 */
#include "core/AtomicFile.h"

#include "core/Logger.h"
#include "platform/UniqueFd.h"

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr mode_t kFileMode = 0600;

// "config.plist" gives ".", "/config.plist" gives "/" and "/a/config.plist" gives "/a".
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const void* data, size_t length)
{
    const char* at = static_cast<const char*>(data);
    // A write may take only part of the data, so the loop goes on from where the last one stopped;
    // a call interrupted by a signal is simply repeated.
    while (length > 0) {
        const ssize_t written = ::write(fd, at, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0) {
            // A write of 0 bytes sets no errno, so one is set here for Fail to report.
            errno = EIO;
            return false;
        }
        at += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string temporaryPath)
        : path(std::move(temporaryPath))
    {}
    ~TemporaryFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void Keep() { path.clear(); }

private:
    std::string path;
};

// Names that mkostemp makes from ".<name>.XXXXXX"; an empty `name` stands for any.
bool IsTemporaryOf(const std::string& entry, const std::string& name)
{
    constexpr size_t kSuffix = 6;
    // The shortest match has 9 characters: two dots, a name of one character and the suffix of
    // six. In ".config.plist.a1B2c3", with 20 characters, the second dot is at index 13 and the 12
    // characters before it are the name.
    if (entry.size() < kSuffix + 3 || entry[0] != '.' || entry[entry.size() - kSuffix - 1] != '.')
        return false;
    const std::string_view named(entry.data() + 1, entry.size() - kSuffix - 2);
    if (!name.empty() && named != name)
        return false;
    for (size_t i = entry.size() - kSuffix; i < entry.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(entry[i])))
            return false;
    }
    return true;
}

void RemoveTemporariesOf(const std::string& folder, const std::string& name)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Some file systems give no entry type, so DT_UNKNOWN is let through; unlinkat without
        // flags does not remove a folder.
        if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) && IsTemporaryOf(entry->d_name, name)) {
            Logger::Log("RemoveStaleTemporaries: removing " + folder + "/" + entry->d_name, kLogWarning);
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
        }
    }
}

bool Fail(const char* step, const std::string& path)
{
    // Read errno before anything else here, since logging may change it.
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    Logger::Log(std::string("WriteFileAtomically: cannot ") + step + " " + path + ": " + reason, kLogError);
    return false;
}

// Makes the rename itself durable; not every file system can sync a folder.
void SyncFolder(const std::string& folder)
{
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.Get());
}

} // namespace

bool WriteFileAtomically(const std::string& path, const void* data, size_t length)
{
    const std::string folder = FolderOf(path);
    std::string temporaryPath = folder + "/." + NameOf(path) + ".XXXXXX";
    // mkostemp writes the real name over the X's in `temporaryPath`, so the guard below can copy
    // it only after this call.
    UniqueFd fd(::mkostemp(temporaryPath.data(), O_CLOEXEC));
    if (!fd)
        return Fail("create a temporary file for", path);
    TemporaryFile temporary(temporaryPath);
    // The umask cuts what mkostemp asks for: a narrow one would leave a file
    // that the next start cannot read. A failure leaves it narrower, never wider.
    ::fchmod(fd.Get(), kFileMode);
    if (!WriteAll(fd.Get(), data, length))
        return Fail("write", temporaryPath);
    if (::fsync(fd.Get()) != 0)
        return Fail("sync", temporaryPath);
    // Closed by hand because a late write error may show up only at close, and must still prevent
    // the rename.
    if (fd.Close() != 0)
        return Fail("close", temporaryPath);
    if (::rename(temporaryPath.c_str(), path.c_str()) != 0)
        return Fail("replace", path);
    // The temporary name is gone after the rename, so the destructor must no longer unlink it.
    temporary.Keep();
    SyncFolder(folder);
    return true;
}

void RemoveStaleTemporaries(const std::string& path)
{
    RemoveTemporariesOf(FolderOf(path), NameOf(path));
}

void RemoveStaleTemporariesIn(const std::string& folder)
{
    RemoveTemporariesOf(folder, "");
}
