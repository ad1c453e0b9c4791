/*
 * Reads a scenario from text or from a file and accepts it only when its devices and failures pass
 * the same validation that plugging in and adding rules use. The check stops at the first problem,
 * whose message begins with the origin or path.
 */
#include "platform/capturesim/SimCaptureScenario.h"

#include "platform/capturesim/SimCaptureFaults.h"
#include "platform/capturesim/SimVideoDevice.h"

#include <set>

namespace capturesim {
namespace {

bool CheckDevices(const Scenario& scenario, const std::string& origin, std::string* error)
{
    std::set<std::string> uniqueIds;
    for (int i = 0; i < scenario.devices_size(); ++i) {
        const Device& device = scenario.devices(i);
        std::string reason;
        // Positions in messages count from 1, so a bad first device is reported as "device 1".
        if (!SimVideoDevice::Validate(device, &reason)) {
            *error = origin + ": device " + std::to_string(i + 1) + ": " + reason;
            return false;
        }
        // insert gives false in `second` for an id seen before. Devices without an id are skipped,
        // since each gets its own when plugged in; two of them are no duplicate.
        if (!device.unique_id().empty() && !uniqueIds.insert(device.unique_id()).second) {
            *error = origin + ": device " + std::to_string(i + 1) + ": unique_id \"" + device.unique_id()
                + "\" is used twice";
            return false;
        }
    }
    return true;
}

bool CheckFailures(const Scenario& scenario, const std::string& origin, std::string* error)
{
    for (int i = 0; i < scenario.failures_size(); ++i) {
        std::string reason;
        if (!SimCaptureFaults::Validate(scenario.failures(i), &reason)) {
            *error = origin + ": failure " + std::to_string(i + 1) + ": " + reason;
            return false;
        }
    }
    return true;
}

bool Check(const Scenario& scenario, const std::string& origin, std::string* error)
{
    return CheckDevices(scenario, origin, error) && CheckFailures(scenario, origin, error);
}

} // namespace

bool SimCaptureScenario::Parse(
    const std::string& text, const std::string& origin, Scenario* scenario, std::string* error)
{
    // The order matters: Check looks at the scenario only once it has parsed, and a parse error is
    // left as it is.
    return sim::SimScenarioFile::Parse(text, origin, scenario, error) && Check(*scenario, origin, error);
}

bool SimCaptureScenario::Load(const std::string& path, Scenario* scenario, std::string* error)
{
    return sim::SimScenarioFile::Load(path, scenario, error) && Check(*scenario, path, error);
}

} // namespace capturesim
