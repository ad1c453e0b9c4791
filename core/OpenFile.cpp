#include "core/OpenFile.h"

#include <cerrno>
#include <cstdint>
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
    FILE* raw = nullptr;
    if (const int error = OpenFile(&raw, path, "rb"); error != 0)
        return error;
    const UniqueFile file(raw);
    // A file that says it is too large is not read at all.
    struct stat info {};
    if (fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode)
        && static_cast<uint64_t>(info.st_size) > maxBytes)
        return EFBIG;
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
