// The one way the service opens a file it reads or writes whole: fopen, with
// the errno value of a failed open as the result.
#pragma once

#include <cstdio>
#include <string>

// Opens `path` with `mode` into `*file` (null on failure); 0 or the errno value.
int OpenFile(FILE** file, const std::string& path, const char* mode);
