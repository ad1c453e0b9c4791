// The checks a command passes before its handler touches any manager. Each
// looks at element 0 of one repeated field (or at global_settings), logs one
// error line when it refuses, and leaves the command unchanged then; the
// handler answers ERROR_INVALID_COMMAND and does nothing else. Also the one
// conversion of a camera setting into its protocol entry.
#pragma once

#include "core/Utf8.h"
#include "protobuf/QVXServiceAPI.h"

#include <cstddef>
#include <cstdint>

class CameraSetting;

// stream_requests[0] with a host pid other than 0, and unless `pidOnly` a host
// description; a description is at most kMaxPeerTextBytes.
bool ValidateStreamRequest(const qvxapi::APICommand* command, bool pidOnly);
// A model name and a serial number, each at most kMaxPeerTextBytes. Then
// classifies the camera by writing connection_type (USB, WIRELESS or
// CAPTURE_DEVICE) and, for a Wi-Fi camera, cuts the Wi-Fi marker's seven bytes
// off the end of model_name.
bool ValidateCamera(qvxapi::APICommand* command);
// Scene id and source z-order within 0 to 31.
bool ValidateScene(const qvxapi::APICommand* command);
// Input stream id within 0 to 31.
bool ValidateInputStream(const qvxapi::APICommand* command);
// A custom stream size needs a positive custom width and height.
bool ValidateGlobalSettings(const qvxapi::APICommand* command);
// The settings of a camera settings change: 1 to kMaxCameraSettings entries.
// Their types are looked at by the handler, which skips any outside 1 to 8.
bool ValidateCameraSettings(const qvxapi::APICommand* command);
inline constexpr int32_t kMaxCameraSettings = 1024;

// Appends one entry for `setting` (may be null) of `type` to the camera's
// camera_settings: its value, valid values and their texts, or available false.
void FillApiCameraSetting(CameraSetting* setting, int32_t type, qvxapi::APICamera* camera);
