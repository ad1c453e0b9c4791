// The protocol-level client of a message port: one APICommand out, one
// APIResponse back. Used by events, streamers, proxies and the peer tools.
#pragma once

#include "core/MessagePort.h"
#include "protobuf/QVXServiceAPI.h"

#include <chrono>
#include <string>

// Names the port's target.
void SetRemotePortName(MessagePort* port, const std::string& name);

// Sends `command` and parses the reply into `*response`. True only when the reply
// parses and says SUCCESS; a reply that parses with another code is left in
// `*response` all the same. Never retries.
bool SendAPICommand(MessagePort* port, const qvxapi::APICommand* command, qvxapi::APIResponse* response);
// The same, all of it within `limit`: for peers that must not hold a command long.
bool SendAPICommandWithin(MessagePort* port, const qvxapi::APICommand* command, qvxapi::APIResponse* response,
    std::chrono::milliseconds limit);
