// The simulated SDK's control port: while the SDK is initialized it serves
// prefix + ".Tavimo.KpxSimControl", so tests and people in other processes
// can plug cameras into a running service and read its call journal. Owned
// by the SimSdk; requests are served one at a time on the port's own thread.
#pragma once

#include "core/MessagePort.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kpxsim {

class SimControlPort {
public:
    // Serves the name at once; a name served already leaves this port silent.
    SimControlPort();

    // One request to its reply: a request of printable ASCII is read as a
    // kpxsim.ControlRequest in text format and answered in text format; any
    // other request is read and answered in binary.
    static std::vector<uint8_t> Answer(const uint8_t* data, size_t length);

private:
    MessagePort port;
};

} // namespace kpxsim
