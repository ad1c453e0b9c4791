/*
 * Checks failure rules before they are stored and asks the stored ones whether a call is to fail.
 * Validate needs no rules object, so the scenario check can use it as well.
 */
#include "platform/capturesim/SimCaptureFaults.h"

#include <algorithm>
#include <array>

namespace capturesim {
namespace {

// Validate's error text spells out these names too, and a name has an effect only where the system
// calls Match with it.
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
    rules.Add({rule.call(), rule.device(), 0, 0, rule.times()});
    return true;
}

bool SimCaptureFaults::Match(const std::string& call, const std::string& device)
{
    return rules.Match(call, device).has_value();
}

} // namespace capturesim
