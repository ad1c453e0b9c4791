#include "platform/capturesim/SimCaptureFaults.h"

#include <algorithm>
#include <array>

namespace capturesim {
namespace {

constexpr std::array<const char*, 3> kFailingCalls = {"CreateSession", "SetPreset", "AttachInput"};

} // namespace

bool SimCaptureFaults::Validate(const FailRule& rule, std::string* error)
{
    const bool known = std::any_of(
        kFailingCalls.begin(), kFailingCalls.end(), [&](const char* call) { return rule.call() == call; });
    if (!known)
        *error = "call \"" + rule.call() + "\" cannot fail (CreateSession, SetPreset or AttachInput can)";
    return known;
}

bool SimCaptureFaults::Add(const FailRule& rule, std::string* error)
{
    if (!Validate(rule, error))
        return false;
    rules.push_back({rule.call(), rule.device(), rule.times()});
    return true;
}

bool SimCaptureFaults::Match(const std::string& call, const std::string& device)
{
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
        if (rule->call != call || (!rule->device.empty() && rule->device != device))
            continue;
        if (rule->remaining > 0 && --rule->remaining == 0)
            rules.erase(rule);
        return true;
    }
    return false;
}

} // namespace capturesim
