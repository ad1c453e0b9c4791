/*
 * Reads a scenario file whole into memory, refuses one over the bound and hands the text to the
 * protobuf text parser; every failure's reason begins with the path or origin it was given.
 */
#include "platform/sim/SimScenarioFile.h"

#include "platform/sim/SimTextFormat.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace sim {

bool SimScenarioFile::Parse(const std::string& text, const std::string& origin,
    google::protobuf::Message* scenario, std::string* error)
{
    std::string reason;
    if (ParseTextFormat(text, scenario, &reason))
        return true;
    *error = origin + ": " + reason;
    return false;
}

bool SimScenarioFile::Load(const std::string& path, google::protobuf::Message* scenario, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    // One byte more than allowed tells an oversized file.
    std::string text(kMaxBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read with failbit, the normal case, so only bad()
    // counts as an error and gcount() gives the true length.
    if (file.bad()) {
        *error = path + ": cannot be read";
        return false;
    }
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxBytes) {
        *error = path + ": is larger than 1 MiB";
        return false;
    }
    return Parse(text, path, scenario, error);
}

} // namespace sim
