// Commands as the plug-ins and the settings application build them, for tests.
#pragma once

#include "protobuf/QVXServiceAPI.h"

#include <cstdint>
#include <string>

namespace qvxtest {

inline qvxapi::APICommand TypeOnly(qvxapi::APICommand::CommandType type)
{
    qvxapi::APICommand command;
    command.set_command_type(type);
    return command;
}

// A command about the stream request of the host with `pid`.
inline qvxapi::APICommand HostCommand(
    qvxapi::APICommand::CommandType type, int32_t pid, const std::string& description = "host")
{
    qvxapi::APICommand command = TypeOnly(type);
    auto* request = command.add_stream_requests();
    request->set_host_pid(pid);
    request->set_host_description(description);
    return command;
}

// A command about the source at z-order `z` of scene `sceneId`, or about the scene.
inline qvxapi::APICommand SceneCommand(qvxapi::APICommand::CommandType type, int32_t sceneId, int32_t z = 0)
{
    qvxapi::APICommand command = TypeOnly(type);
    qvxapi::APIScene* scene = command.add_scenes();
    scene->set_id(sceneId);
    scene->set_source_zorder(z);
    return command;
}

// A command about input stream `id`.
inline qvxapi::APICommand StreamCommand(qvxapi::APICommand::CommandType type, int32_t id)
{
    qvxapi::APICommand command = TypeOnly(type);
    command.add_input_streams()->set_id(id);
    return command;
}

} // namespace qvxtest
