#include "core/OpenFile.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

int OpenFile(FILE** file, const std::string& path, const char* mode)
{
    // glibc's "e" opens with O_CLOEXEC.
    const std::string closeOnExec = std::string(mode) + "e";
    errno = 0;
    *file = std::fopen(path.c_str(), closeOnExec.c_str());
    if (*file != nullptr)
        return 0;
    return errno != 0 ? errno : EIO;
}

int ReadWholeFile(const std::string& path, std::string* bytes, size_t maxBytes)
{
    bytes->clear();
    // Not waiting in the open: a FIFO in a saved file's place would hold the
    // thread until some process wrote to it. Only a regular file is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd || fstat(fd.Get(), &info) != 0)
        return errno != 0 ? errno : EIO;
    if (!S_ISREG(info.st_mode))
        return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    // A file that says it is too large is not read at all.
    if (static_cast<uint64_t>(info.st_size) > maxBytes)
        return EFBIG;
    const UniqueFile file(fdopen(fd.Get(), "rb"));
    if (file == nullptr)
        return errno != 0 ? errno : EIO;
    fd.Release();
    char chunk[16384];
    for (;;) {
        errno = 0;
        const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        if (got > maxBytes - bytes->size())
            return EFBIG;
        bytes->append(chunk, got);
        if (got < sizeof chunk)
            break;
    }
    if (std::ferror(file.get()))
        return errno != 0 ? errno : EIO;
    return 0;
}
