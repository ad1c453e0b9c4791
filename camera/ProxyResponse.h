// What the service takes of a proxy helper's reply before it answers a peer
// with it: only the response codes the peers know.
#pragma once

#include "protobuf/QVXServiceAPI.h"

// A code other than SUCCESS, ERROR and ERROR_INVALID_COMMAND is made ERROR, so
// no peer is answered a code it does not know. False when the code was changed.
bool ValidateProxyResponse(qvxapi::APIResponse* response);
