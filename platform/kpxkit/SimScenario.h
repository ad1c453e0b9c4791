// The scenario file: the cameras present when the SDK starts, failures to set
// up and journal options, in the text form of kpxsim.Scenario. Read once by
// KpxInitializeSDK from the file that QVX_KPX_SCENARIO names.
#pragma once

#include "platform/kpxkit/KpxSim.pb.h"
#include "platform/sim/SimScenarioFile.h"

#include <cstddef>
#include <string>

namespace kpxsim {

class SimScenario {
public:
    // The environment variable that names the file.
    static constexpr const char* kEnvironmentVariable = "QVX_KPX_SCENARIO";
    static constexpr size_t kMaxFileBytes = sim::SimScenarioFile::kMaxBytes;

    // Reads and checks `path`; false with a reason that names the file, and
    // the line and column for a text that does not parse.
    static bool Load(const std::string& path, Scenario* scenario, std::string* error);
    // Parses and checks a scenario text; `origin` begins every error.
    static bool Parse(
        const std::string& text, const std::string& origin, Scenario* scenario, std::string* error);
};

} // namespace kpxsim
