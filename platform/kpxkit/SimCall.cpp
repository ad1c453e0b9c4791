/*
 * Translates between a SimCall and its C function's name through one table indexed by the enum's
 * value.
 */
#include "platform/kpxkit/SimCall.h"

#include <array>

namespace kpxsim {
namespace {

// In the order of the enum.
constexpr std::array<std::string_view, 23> kNames = {
    "KpxInitializeSDK",
    "KpxTerminateSDK",
    "KpxSetCameraAddedHandler",
    "KpxGetCameraList",
    "KpxGetChildCount",
    "KpxGetChildAtIndex",
    "KpxRelease",
    "KpxGetDeviceInfo",
    "KpxOpenSession",
    "KpxCloseSession",
    "KpxGetPropertySize",
    "KpxGetPropertyData",
    "KpxSetPropertyData",
    "KpxGetPropertyDesc",
    "KpxSendCommand",
    "KpxSetPropertyEventHandler",
    "KpxSetObjectEventHandler",
    "KpxSetCameraStateEventHandler",
    "KpxCreateMemoryStream",
    "KpxCreateEvfImageRef",
    "KpxDownloadEvfImage",
    "KpxGetPointer",
    "KpxGetLength",
};
// GetLength is 22, so 23 names are needed. Swapped names still pass, and an enumerator added after
// GetLength must take its place here.
static_assert(kNames.size() == static_cast<size_t>(SimCall::GetLength) + 1);

} // namespace

std::string_view SimCallName(SimCall call)
{
    // The index is not checked: `call` must be one of the enumerators.
    return kNames[static_cast<size_t>(call)];
}

std::optional<SimCall> SimCallFromName(std::string_view name)
{
    for (size_t i = 0; i < kNames.size(); ++i) {
        // The match is exact, prefix included: "OpenSession" finds nothing.
        if (kNames[i] == name)
            return static_cast<SimCall>(i);
    }
    return std::nullopt;
}

} // namespace kpxsim
