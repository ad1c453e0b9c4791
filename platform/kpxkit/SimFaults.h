// The rules that make given SDK calls answer given codes, as tests and the
// control port set them: any SDK call may fail, with any code but 0. Owned by
// the SimSdk and guarded by its lock.
#pragma once

#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/KpxSim.pb.h"
#include "platform/kpxkit/SimCall.h"
#include "platform/sim/SimFaultRules.h"

#include <string>

namespace kpxsim {

class SimFaults {
public:
    // False with the reason for an unknown call or a code of 0.
    bool Add(const FailRule& rule, std::string* error);
    void Clear() { rules.Clear(); }

    // The code the call must answer, or KPX_ERR_OK; the first matching rule,
    // in the order they were added, is used up by one.
    KpxError Match(SimCall call, const std::string& serialNumber, uint32_t id);

private:
    sim::SimFaultRules rules;
};

} // namespace kpxsim
