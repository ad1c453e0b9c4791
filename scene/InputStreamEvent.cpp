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
