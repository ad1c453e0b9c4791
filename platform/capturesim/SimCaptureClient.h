// The other end of the simulated capture layer's control port: what end-to-end
// tests and qvxctl use to drive the devices of a running service. A library of
// its own (capturesim_client), so tools need not link the simulation.
#pragma once

#include "platform/capturesim/CaptureSim.pb.h"

#include <string>

namespace capturesim {

class SimCaptureClient {
public:
    // The control port's name, prefix + ".Tavimo.CaptureSimControl", in the
    // port namespace of this process.
    static std::string PortName();

    // One request; false when nobody serves the port or the reply does not
    // parse. The reply's own `ok` says whether the control was done.
    static bool Request(const ControlRequest& request, ControlReply* reply);
    // The same with a request and a reply in text format, for people.
    static bool RequestText(const std::string& request, std::string* reply);
};

} // namespace capturesim
