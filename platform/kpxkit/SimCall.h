// The SDK's functions as the simulation names them: in the call journal and in
// the rules that make a call fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kpxsim {

enum class SimCall : uint8_t {
    InitializeSDK,
    TerminateSDK,
    SetCameraAddedHandler,
    GetCameraList,
    GetChildCount,
    GetChildAtIndex,
    Release,
    GetDeviceInfo,
    OpenSession,
    CloseSession,
    GetPropertySize,
    GetPropertyData,
    SetPropertyData,
    GetPropertyDesc,
    SendCommand,
    SetPropertyEventHandler,
    SetObjectEventHandler,
    SetCameraStateEventHandler,
    CreateMemoryStream,
    CreateEvfImageRef,
    DownloadEvfImage,
    GetPointer,
    GetLength,
};

// The function's name, as in "KpxOpenSession".
std::string_view SimCallName(SimCall call);
std::optional<SimCall> SimCallFromName(std::string_view name);

} // namespace kpxsim
