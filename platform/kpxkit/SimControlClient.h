// The other end of the simulated SDK's control port: what end-to-end tests
// and command-line tools use to drive the SDK inside a running service.
#pragma once

#include "platform/kpxkit/KpxSim.pb.h"

#include <string>

namespace kpxsim {

class SimControlClient {
public:
    // One request; false when nobody serves the port or the reply does not
    // parse. The reply's own `ok` says whether the control was done.
    static bool Request(const ControlRequest& request, ControlReply* reply);
    // The same with a request and a reply in text format, for people.
    static bool RequestText(const std::string& request, std::string* reply);
};

} // namespace kpxsim
