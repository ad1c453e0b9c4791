// The checks a command passes before its handler touches any manager. Each
// logs one error line when it refuses; the handler then answers
// ERROR_INVALID_COMMAND and does nothing else.
#pragma once

#include "protobuf/QVXServiceAPI.h"

#include <cstddef>

// Names and descriptions from peers longer than this are an invalid command.
constexpr size_t kMaxPeerTextBytes = 4096;

// A custom stream size needs a positive custom width and height.
bool ValidateGlobalSettings(const qvxapi::APICommand* command);

// stream_requests[0] with a host pid other than 0, and unless `pidOnly` a host
// description; a description is at most kMaxPeerTextBytes.
bool ValidateStreamRequest(const qvxapi::APICommand* command, bool pidOnly);

// A model name and a serial number. Then classifies the camera by writing
// connection_type (USB, WIRELESS or CAPTURE_DEVICE) and, for a Wi-Fi camera,
// cuts the Wi-Fi marker's seven bytes off the end of model_name.
bool ValidateCamera(qvxapi::APICommand* command);

// scenes[0] with an id and a source z-order in 0 ... 31 (absent reads 0).
bool ValidateScene(const qvxapi::APICommand* command);

// An input_streams entry 0 whose id lies in 0..31.
bool ValidateInputStream(const qvxapi::APICommand* command);
