// The client half of a peer program: sends one APICommand to a named port and
// reads the APIResponse, as the settings application and the plug-in do.
#pragma once

#include "protobuf/QVXServiceAPI.h"

#include <chrono>
#include <string>

// True when the reply parses and says SUCCESS; whatever parsed is in `*response`.
bool SendPeerCommand(
    const std::string& portName, const qvxapi::APICommand& command, qvxapi::APIResponse* response);

// Waits until somebody serves `portName`; false after `timeout`.
bool WaitUntilServed(const std::string& portName, std::chrono::milliseconds timeout);
