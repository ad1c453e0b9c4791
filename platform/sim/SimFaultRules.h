// The rules that make a simulation's calls fail, as its scenario and its
// controls set them: a rule names a call, and may name the device and the
// property or command it must concern. Owned by the simulation and guarded
// by its lock; which calls may fail, and how, the simulation checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class SimFaultRules {
public:
    struct Rule {
        std::string call;
        // Empty: every device, and calls that concern none.
        std::string device;
        // 0: every property or command.
        uint32_t id = 0;
        // What the failing call answers.
        uint32_t code = 0;
        // How many calls fail; 0 until the rules are cleared.
        uint32_t times = 0;
    };

    void Add(Rule rule) { rules.push_back(std::move(rule)); }
    void Clear() { rules.clear(); }

    // The code of the first matching rule, in the order added, which is used
    // up by one; nothing when no rule matches.
    std::optional<uint32_t> Match(std::string_view call, std::string_view device, uint32_t id = 0);

private:
    std::vector<Rule> rules;
};

} // namespace sim
