#include "core/OpenFile.h"

#include <cerrno>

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
