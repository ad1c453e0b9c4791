// The checks a command passes before its handler touches any manager. Each
// logs one error line when it refuses; the handler then answers
// ERROR_INVALID_COMMAND and does nothing else.
#pragma once

#include "protobuf/QVXServiceAPI.h"

// A custom stream size needs a positive custom width and height.
bool ValidateGlobalSettings(const qvxapi::APICommand* command);

// An input_streams entry 0 whose id lies in 0..31.
bool ValidateInputStream(const qvxapi::APICommand* command);
