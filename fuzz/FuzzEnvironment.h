// What every harness needs before its first input: a data folder and a port
// namespace of its own (on tmpfs, so that saves cost no disk syncs), removed
// when the harness ends, so a fuzzing run never touches the user's files.
#pragma once

#include "imaging/ImageBounds.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace qvxfuzz {

class FuzzEnvironment {
public:
    FuzzEnvironment()
    {
        const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/qvxfuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a data folder");
        dataHome = pattern;
        portNamespace = "fuzz-" + std::to_string(getpid());
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        setenv("QVX_PORT_NAMESPACE", portNamespace.c_str(), 1);
    }
    ~FuzzEnvironment()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dataHome, ignored);
    }
    FuzzEnvironment(const FuzzEnvironment&) = delete;
    FuzzEnvironment& operator=(const FuzzEnvironment&) = delete;

    std::string dataHome;
    std::string portNamespace;
};

// Built on first use, before the service's own process-wide objects.
inline FuzzEnvironment& Environment()
{
    static FuzzEnvironment environment;
    return environment;
}

// A file's bytes (empty when it cannot be read) and a file made of `bytes`,
// as the loaders of saved files are fuzzed.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
}

// The pixels of the frames that the first `maxRecords` cameras of a saved
// record hold once loaded (cameras and devices are saved alike, each with a
// frame of its saved size); sizes beyond the side bound are never loaded.
template <typename Record> int64_t SavedFramePixels(const Record& record, int32_t maxRecords)
{
    int64_t pixels = 0;
    for (int32_t index = 0; index < record.cameras_size() && index < maxRecords; ++index) {
        const int64_t width = record.cameras(index).frame_width();
        const int64_t height = record.cameras(index).frame_height();
        if (KETA::IsWithinSideBound(width, height))
            pixels += width * height;
    }
    return pixels;
}

// A broken promise of the code under test: libFuzzer records the input.
inline void Check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

} // namespace qvxfuzz
