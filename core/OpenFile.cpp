#include "core/OpenFile.h"

#include <cerrno>

int OpenFile(FILE** file, const std::string& path, const char* mode)
{
    errno = 0;
    *file = std::fopen(path.c_str(), mode);
    if (*file != nullptr)
        return 0;
    return errno != 0 ? errno : EIO;
}
