#include "platform/capturesim/SimCaptureScenario.h"

#include "platform/capturesim/SimCaptureFaults.h"
#include "platform/capturesim/SimVideoDevice.h"
#include "platform/kpxkit/SimTextFormat.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace capturesim {
namespace {

bool CheckDevices(const Scenario& scenario, const std::string& origin, std::string* error)
{
    std::set<std::string> uniqueIds;
    for (int i = 0; i < scenario.devices_size(); ++i) {
        const Device& device = scenario.devices(i);
        std::string reason;
        if (!SimVideoDevice::Validate(device, &reason)) {
            *error = origin + ": device " + std::to_string(i + 1) + ": " + reason;
            return false;
        }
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

} // namespace

bool SimCaptureScenario::Parse(
    const std::string& text, const std::string& origin, Scenario* scenario, std::string* error)
{
    std::string reason;
    if (!kpxsim::ParseTextFormat(text, scenario, &reason)) {
        *error = origin + ": " + reason;
        return false;
    }
    return CheckDevices(*scenario, origin, error) && CheckFailures(*scenario, origin, error);
}

bool SimCaptureScenario::Load(const std::string& path, Scenario* scenario, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    // One byte more than allowed tells an oversized file.
    std::string text(kMaxFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    if (file.bad()) {
        *error = path + ": cannot be read";
        return false;
    }
    if (text.size() > kMaxFileBytes) {
        *error = path + ": is larger than 1 MiB";
        return false;
    }
    return Parse(text, path, scenario, error);
}

} // namespace capturesim
