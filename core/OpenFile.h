// The one way the service opens a file it reads or writes whole: fopen, with
// the errno value of a failed open as the result.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

// Opens `path` with `mode` into `*file` (null on failure); 0 or the errno value.
// The descriptor is always close-on-exec, so no program we start inherits it.
int OpenFile(FILE** file, const std::string& path, const char* mode);

// Owner of a FILE*: closes it when it goes.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// The most bytes a saved file (settings, cameras, devices, scenes,
// statistics, an input stream's record) may hold; a larger one is an error.
inline constexpr size_t kMaxSavedFileBytes = size_t{16} << 20;

// Reads the whole regular file at `path` into `*bytes`. 0, the errno value of
// the failed open or read, EISDIR for a folder, EINVAL for anything else that
// is not a regular file (a FIFO, a device), or EFBIG when the file holds more
// than `maxBytes`.
int ReadWholeFile(const std::string& path, std::string* bytes, size_t maxBytes);
