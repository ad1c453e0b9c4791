// The scenario file of the simulated capture layer: the devices present at
// start, the state of camera access and failures to set up, in the text form
// of capturesim.Scenario. Read at the layer's first use from the file that
// QVX_CAPTURE_SCENARIO names.
#pragma once

#include "platform/capturesim/CaptureSim.pb.h"
#include "platform/sim/SimScenarioFile.h"

#include <cstddef>
#include <string>

namespace capturesim {

class SimCaptureScenario {
public:
    static constexpr const char* kEnvironmentVariable = "QVX_CAPTURE_SCENARIO";
    static constexpr size_t kMaxFileBytes = sim::SimScenarioFile::kMaxBytes;

    // Reads and checks `path`; false with a reason that names the file, and
    // the line and column for a text that does not parse.
    static bool Load(const std::string& path, Scenario* scenario, std::string* error);
    // Parses and checks a scenario text; `origin` begins every error.
    static bool Parse(
        const std::string& text, const std::string& origin, Scenario* scenario, std::string* error);
};

} // namespace capturesim
