/*
 * Scans the rules in the order added and answers with the first match's code, spending one of its
 * uses.
 */
#include "platform/sim/SimFaultRules.h"

namespace sim {

std::optional<uint32_t> SimFaultRules::Match(std::string_view call, std::string_view device, uint32_t id)
{
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
        if (rule->call != call || (!rule->device.empty() && rule->device != device)
            || (rule->id != 0 && rule->id != id))
            continue;
        // Copied first, since erasing a spent rule invalidates `rule`.
        const uint32_t code = rule->code;
        if (rule->times > 0 && --rule->times == 0)
            rules.erase(rule);
        return code;
    }
    return std::nullopt;
}

} // namespace sim
