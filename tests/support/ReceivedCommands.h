// What a test peer's port received, one line per command: its type's name,
// the scene id of a command about one scene, and the event, pid and host
// description of one about one stream request.
#pragma once

#include "tools/TestPeer.h"

#include <string>
#include <vector>

namespace qvxtest {

inline std::vector<std::string> Received(const TestPeer& peer)
{
    std::vector<std::string> received;
    for (const qvxapi::APICommand& command : peer.Commands()) {
        std::string text = qvxapi::APICommand::CommandType_Name(command.command_type());
        if (command.scenes_size() == 1)
            text += " " + std::to_string(command.scenes(0).id());
        if (command.stream_requests_size() == 1) {
            const qvxapi::APIStreamRequest& request = command.stream_requests(0);
            text += " " + qvxapi::APIStreamRequest::Event_Name(request.event()) + " "
                + std::to_string(request.host_pid()) + " " + request.host_description();
        }
        received.push_back(text);
    }
    return received;
}

} // namespace qvxtest
