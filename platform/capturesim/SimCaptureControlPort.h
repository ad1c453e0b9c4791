// The simulated capture layer's control port: while the service observes its
// devices (that is, while the capture-device manager lives) it serves
// prefix + ".Tavimo.CaptureSimControl", so tests and people in other processes
// can plug devices into a running service. Owned by the SimCaptureSystem;
// requests are served one at a time on the port's own thread.
#pragma once

#include "platform/PortServer.h"
#include "platform/RunLoop.h"

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace capturesim {

class SimCaptureControlPort {
public:
    // Claims the name at once; a name served already leaves this port silent.
    SimCaptureControlPort();
    ~SimCaptureControlPort();
    SimCaptureControlPort(const SimCaptureControlPort&) = delete;
    SimCaptureControlPort& operator=(const SimCaptureControlPort&) = delete;

    // One request to its reply: a request of printable ASCII is read as a
    // capturesim.ControlRequest in text format and answered in text format;
    // any other request is read and answered in binary.
    static std::vector<uint8_t> Answer(const uint8_t* data, size_t length);

private:
    PortServer server;
    RunLoop loop;
    std::thread listener;
};

} // namespace capturesim
