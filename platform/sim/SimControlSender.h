// The other end of a simulation's control port: one request to the port of
// that name in this process's port namespace, and its reply. What the
// simulations' client libraries stand on, so tools need not link a simulation.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace sim {

class SimControlSender {
public:
    // False when nobody serves the port or the reply does not parse; the
    // reply's own `ok` says whether the control was done.
    static bool Request(const std::string& portName, const google::protobuf::Message& request,
        google::protobuf::Message* reply);
    // The same with a request and a reply in text format, for people.
    static bool RequestText(const std::string& portName, const std::string& request, std::string* reply);
};

} // namespace sim
