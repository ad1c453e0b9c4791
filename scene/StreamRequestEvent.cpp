/*
 * Tells a peer that a host's stream request was created or destroyed, and decides how two such
 * events combine before they are sent.
 */
#include "scene/StreamRequestEvent.h"

#include "core/Logger.h"
#include "core/PortNames.h"

using qvxapi::APICommand;
using qvxapi::APIStreamRequest;

void StreamRequestEvent::Send()
{
    // Any other event type is dropped without a message.
    if (eventType != kCreated && eventType != kDestroyed)
        return;
    APICommand command;
    command.set_command_type(APICommand::STREAM_REQUEST_EVENT);
    APIStreamRequest* request = command.add_stream_requests();
    request->set_host_pid(hostPid);
    request->set_host_description(hostDescription);
    request->set_event(eventType == kCreated ? APIStreamRequest::CREATED : APIStreamRequest::DESTROYED);
    if (!SendCommand(command, PortName(PortKind::kStreamRequestEvent), false))
        Logger::Log("StreamRequestEvent::Send: error sending stream request event", kLogError);
}

std::string StreamRequestEvent::ObjectKey() const
{
    // The key is built from the host's process id, so events of one host share it.
    return "stream request " + std::to_string(hostPid);
}

Event::Merge StreamRequestEvent::MergeWith(Event& later) const
{
    const auto* next = dynamic_cast<const StreamRequestEvent*>(&later);
    if (next == nullptr)
        return Merge::KeepBoth;
    // The peer never heard of the request: it came and went unseen.
    if (eventType == kCreated && next->eventType == kDestroyed)
        return Merge::Cancelled;
    // Two events of the same type become one. Destroyed followed by created keeps both, so the
    // peer sees the old request end before the new one.
    return eventType == next->eventType ? Merge::Replaced : Merge::KeepBoth;
}
