// What the service takes of a proxy helper's reply before it answers a peer
// with it: only the response codes the peers know, and only cameras that a
// command could name.
#pragma once

#include "protobuf/QVXServiceAPI.h"

#include <cstddef>

// Commands name a Wi-Fi camera as "<model> (WiFi)": its model may be this
// much shorter than any other text a command carries.
inline constexpr size_t kWifiSuffixBytes = 7;

// Checked once, where every reply arrives: a code other than SUCCESS, ERROR and
// ERROR_INVALID_COMMAND is made ERROR, so no peer is answered a code it does
// not know; so is a reply whose cameras[0] has a model name or serial number
// that no command could carry (above kMaxPeerTextBytes, less kWifiSuffixBytes
// for the model, or not valid UTF-8),
// so that no camera is held that no command can reach. False when the code
// was changed.
bool ValidateProxyResponse(qvxapi::APIResponse* response);
