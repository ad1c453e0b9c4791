// A simulation's scenario file: at most 1 MiB of protobuf text format, named
// by an environment variable and read when the simulation starts. What the
// scenario must hold besides parsing, each simulation checks itself.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <string>

namespace sim {

class SimScenarioFile {
public:
    // A scenario is a few devices; anything much bigger is not one.
    static constexpr size_t kMaxBytes = 1 << 20;

    // Reads `path` into `*scenario`; false with a reason that begins with the
    // path, and has the line and column for a text that does not parse.
    static bool Load(const std::string& path, google::protobuf::Message* scenario, std::string* error);
    // Parses a scenario text; `origin` begins the error.
    static bool Parse(const std::string& text, const std::string& origin, google::protobuf::Message* scenario,
        std::string* error);
};

} // namespace sim
