/*
 * Turns the first-frame notice into a command for the settings application, and tells the event
 * queue which notices make each other redundant.
 */
#include "scene/InputStreamEvent.h"

#include "core/Logger.h"
#include "core/PortNames.h"

using qvxapi::APICommand;
using qvxapi::APIInputStream;

void InputStreamEvent::Send()
{
    if (eventType != kFrameAvailable)
        return;
    APICommand command;
    command.set_command_type(APICommand::INPUT_STREAM_EVENT);
    APIInputStream* stream = command.add_input_streams();
    stream->set_id(inputStreamId);
    stream->set_event(APIInputStream::FRAME_AVAILABLE);
    Logger::Log("InputStreamEvent::Send: frame available", kLogInfo);
    if (!SendCommand(command, PortName(PortKind::kInputStreamEvent), false))
        Logger::Log("InputStreamEvent::Send: error sending input stream event", kLogError);
}

std::string InputStreamEvent::ObjectKey() const
{
    return "input stream " + std::to_string(inputStreamId);
}

Event::Merge InputStreamEvent::MergeWith(Event& later) const
{
    // The cast yields null for another kind of event, and both are then kept. Ids are not compared
    // here, so the two events must already share an ObjectKey.
    const auto* next = dynamic_cast<const InputStreamEvent*>(&later);
    return next != nullptr && next->eventType == eventType ? Merge::Replaced : Merge::KeepBoth;
}
