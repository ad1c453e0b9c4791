/*
 * Reads a scenario from a file or a text and then checks what parsing does not: that each camera
 * is valid, that no serial number comes twice and that the failure rules are accepted. The first
 * problem ends the check and leaves its reason in error.
 */
#include "platform/kpxkit/SimScenario.h"

#include "platform/kpxkit/SimCamera.h"
#include "platform/kpxkit/SimFaults.h"

#include <set>

namespace kpxsim {
namespace {

bool Check(const Scenario& scenario, const std::string& origin, std::string* error)
{
    std::set<std::string> serials;
    for (int i = 0; i < scenario.cameras_size(); ++i) {
        const Camera& camera = scenario.cameras(i);
        const std::string where = origin + ": camera " + std::to_string(i + 1) + ": ";
        std::string reason;
        if (!SimCamera::Validate(camera, &reason)) {
            *error = where + reason;
            return false;
        }
        if (!serials.insert(camera.serial_number()).second) {
            *error = where + "serial_number \"" + camera.serial_number() + "\" is used twice";
            return false;
        }
    }
    // A scratch object: the rules are only tried on it, and SimSdk adds them again when it starts.
    SimFaults faults;
    for (int i = 0; i < scenario.failures_size(); ++i) {
        std::string reason;
        if (!faults.Add(scenario.failures(i), &reason)) {
            *error = origin + ": failure " + std::to_string(i + 1) + ": " + reason;
            return false;
        }
    }
    return true;
}

} // namespace

bool SimScenario::Parse(
    const std::string& text, const std::string& origin, Scenario* scenario, std::string* error)
{
    // Check runs only on a text that parsed. It does not clear the scenario it refuses, so go by
    // the return value.
    return sim::SimScenarioFile::Parse(text, origin, scenario, error) && Check(*scenario, origin, error);
}

bool SimScenario::Load(const std::string& path, Scenario* scenario, std::string* error)
{
    return sim::SimScenarioFile::Load(path, scenario, error) && Check(*scenario, path, error);
}

} // namespace kpxsim
