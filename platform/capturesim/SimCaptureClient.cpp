/*
 * Forwards control requests to the simulated capture layer of a running service: both request
 * forms go through SimControlSender to the port that PortName works out anew at each call.
 */
#include "platform/capturesim/SimCaptureClient.h"

#include "platform/PortPrefix.h"
#include "platform/sim/SimControlSender.h"

namespace capturesim {

std::string SimCaptureClient::PortName()
{
    return ::PortName("CaptureSimControl");
}

bool SimCaptureClient::Request(const ControlRequest& request, ControlReply* reply)
{
    return sim::SimControlSender::Request(PortName(), request, reply);
}

bool SimCaptureClient::RequestText(const std::string& request, std::string* reply)
{
    return sim::SimControlSender::RequestText(PortName(), request, reply);
}

} // namespace capturesim
