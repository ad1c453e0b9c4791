// The SDK's refs are numbers dressed as pointers, so a stale or made-up ref is
// looked up and refused, never followed. Numbers are never used twice.
#pragma once

#include "platform/kpxkit/KPXKIT.h"

#include <cstdint>

namespace kpxsim {

inline KpxBaseRef ToRef(uint64_t id)
{
    return reinterpret_cast<KpxBaseRef>(static_cast<uintptr_t>(id));
}

inline uint64_t FromRef(KpxBaseRef ref)
{
    return reinterpret_cast<uintptr_t>(ref);
}

} // namespace kpxsim
