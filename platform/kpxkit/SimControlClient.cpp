/*
 * Sends control requests to the simulator's port by handing them to SimControlSender, as messages
 * or as text, under the name that SimControlPort also listens on.
 */
#include "platform/kpxkit/SimControlClient.h"

#include "platform/PortPrefix.h"
#include "platform/sim/SimControlSender.h"

namespace kpxsim {

std::string SimControlClient::PortName()
{
    // The leading :: is required: a bare PortName would find this member function and hide the
    // global one that takes a name.
    return ::PortName("KpxSimControl");
}

bool SimControlClient::Request(const ControlRequest& request, ControlReply* reply)
{
    return sim::SimControlSender::Request(PortName(), request, reply);
}

bool SimControlClient::RequestText(const std::string& request, std::string* reply)
{
    return sim::SimControlSender::RequestText(PortName(), request, reply);
}

} // namespace kpxsim
