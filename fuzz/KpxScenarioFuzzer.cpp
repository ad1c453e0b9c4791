// The simulated camera SDK's scenario file, as QVX_KPX_SCENARIO may name any
// text: parsed and checked, never a crash; an accepted one always names why not.
#include "fuzz/FuzzEnvironment.h"
#include "platform/kpxkit/SimScenario.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvxfuzz::Environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kpxsim::SimScenario::kMaxFileBytes)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    kpxsim::Scenario scenario;
    std::string error;
    if (!kpxsim::SimScenario::Parse(text, "fuzz", &scenario, &error))
        qvxfuzz::Check(!error.empty());
    return 0;
}
