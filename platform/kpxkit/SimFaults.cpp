#include "platform/kpxkit/SimFaults.h"

namespace kpxsim {

bool SimFaults::Add(const FailRule& rule, std::string* error)
{
    const auto call = SimCallFromName(rule.call());
    if (!call) {
        *error = "no SDK call is named \"" + rule.call() + "\"";
        return false;
    }
    if (rule.code() == KPX_ERR_OK) {
        *error = "a failure needs a code other than 0";
        return false;
    }
    rules.push_back(Rule{*call, rule.serial_number(), rule.id(), rule.code(), rule.times()});
    return true;
}

KpxError SimFaults::Match(SimCall call, const std::string& serialNumber, uint32_t id)
{
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
        if (rule->call != call || (!rule->serialNumber.empty() && rule->serialNumber != serialNumber)
            || (rule->id != 0 && rule->id != id))
            continue;
        const KpxError code = rule->code;
        if (rule->remaining == 1)
            rules.erase(rule);
        else if (rule->remaining > 1)
            --rule->remaining;
        return code;
    }
    return KPX_ERR_OK;
}

} // namespace kpxsim
