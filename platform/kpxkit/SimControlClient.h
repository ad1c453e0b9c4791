// The other end of the simulated SDK's control port: what end-to-end tests
// and command-line tools use to drive the SDK inside a running service. A
// library of its own (kpxsim_client), so tools need not link the SDK.
#pragma once

#include "platform/kpxkit/KpxSim.pb.h"

#include <string>

namespace kpxsim {

class SimControlClient {
public:
    // The control port's name, prefix + ".Tavimo.KpxSimControl", in the port
    // namespace of this process.
    static std::string PortName();

    // One request; false when nobody serves the port or the reply does not
    // parse. The reply's own `ok` says whether the control was done.
    static bool Request(const ControlRequest& request, ControlReply* reply);
    // The same with a request and a reply in text format, for people.
    static bool RequestText(const std::string& request, std::string* reply);
};

} // namespace kpxsim
