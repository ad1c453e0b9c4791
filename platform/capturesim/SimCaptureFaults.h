// The rules that make given session calls of the simulated capture layer fail,
// as the scenario and the controls set them. Owned by the SimCaptureSystem and
// guarded by its lock.
#pragma once

#include "platform/capturesim/CaptureSim.pb.h"
#include "platform/sim/SimFaultRules.h"

#include <string>

namespace capturesim {

class SimCaptureFaults {
public:
    // False with the reason for a call that cannot fail.
    static bool Validate(const FailRule& rule, std::string* error);

    bool Add(const FailRule& rule, std::string* error);
    void Clear() { rules.Clear(); }
    // Whether the call fails; the first matching rule, in the order added, is used up by one.
    bool Match(const std::string& call, const std::string& device);

private:
    sim::SimFaultRules rules;
};

} // namespace capturesim
