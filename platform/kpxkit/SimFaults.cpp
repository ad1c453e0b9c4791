/*
 * Checks failure rules before storing them, then looks up the code an SDK call must answer, using
 * the shared rule list with call names as its keys.
 */
#include "platform/kpxkit/SimFaults.h"

namespace kpxsim {

bool SimFaults::Add(const FailRule& rule, std::string* error)
{
    // Match searches by the name of a real call, so a rule with a misspelt name would be stored
    // but never fire.
    if (!SimCallFromName(rule.call())) {
        *error = "no SDK call is named \"" + rule.call() + "\"";
        return false;
    }
    // Match returns KPX_ERR_OK when no rule applies, so a rule with that code would look like no
    // rule.
    if (rule.code() == KPX_ERR_OK) {
        *error = "a failure needs a code other than 0";
        return false;
    }
    rules.Add({rule.call(), rule.serial_number(), rule.id(), rule.code(), rule.times()});
    return true;
}

KpxError SimFaults::Match(SimCall call, const std::string& serialNumber, uint32_t id)
{
    return rules.Match(SimCallName(call), serialNumber, id).value_or(KPX_ERR_OK);
}

} // namespace kpxsim
