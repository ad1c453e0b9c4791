// A host's road to video, as the plug-in and the settings application meet
// the real service: a stream request, its App port and scene 0's channel.
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "imaging/Frame.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/ReceivedCommands.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIResponse;
using qvxtest::Received;
using qvxtest::ServiceProcess;

namespace {

APIResponse Send(const APICommand& command)
{
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    return response;
}

APICommand HostCommand(APICommand::CommandType type, int32_t pid, const std::string& description = "")
{
    APICommand command;
    command.set_command_type(type);
    auto* request = command.add_stream_requests();
    request->set_host_pid(pid);
    if (!description.empty())
        request->set_host_description(description);
    return command;
}

// Reads frames newer than the last until `count` came, or gives up after `timeout`.
bool ReadNewFrames(FrameChannelReader& reader, int count, std::vector<uint8_t>* pixels,
    std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int read = 0;
    while (read < count && std::chrono::steady_clock::now() < deadline) {
        if (reader.Read(pixels, true))
            ++read;
        else
            std::this_thread::sleep_for(5ms);
    }
    return read == count;
}

} // namespace

TEST(StreamRequestService, AHostIsToldItsSceneAndReadsItsFramesUntilItGoes)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    TestPeer events(PortName(PortKind::kStreamRequestEvent));
    TestPeer app(PortName(PortKind::kApp, "4711"));
    ASSERT_TRUE(app.WaitUntilServing(5s));
    APICommand leaveHeadless;
    leaveHeadless.set_command_type(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING);
    ASSERT_EQ(Send(leaveHeadless).response_code(), APIResponse::SUCCESS);

    const APIResponse created = Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, 4711, "caphost"));
    ASSERT_EQ(created.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(created.scenes_size(), 1);
    EXPECT_EQ(created.scenes(0).id(), 0);
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_START_STREAM, 4711)).response_code(),
        APIResponse::SUCCESS);
    ASSERT_TRUE(app.WaitForRequests(1, 10s));
    EXPECT_EQ(Received(app), std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0"});

    // What the plug-in does on the activation: read scene 0's channel.
    FrameChannelReader reader;
    ASSERT_TRUE(reader.Open(0));
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ReadNewFrames(reader, 3, &pixels));
    EXPECT_EQ(reader.BytesPerPixel(), 4);
    EXPECT_EQ(pixels.size(), size_t(reader.Width()) * size_t(reader.Height()) * 4);
    // The scene without sources shows its status picture: not a blank frame.
    EXPECT_TRUE(
        std::any_of(pixels.begin(), pixels.end(), [](uint8_t byte) { return byte != 0 && byte != 255; }));

    APICommand setScene = HostCommand(APICommand::STREAM_REQUEST_SET_SCENE, 4711);
    setScene.add_scenes()->set_id(0);
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_MUTE, 4711)).response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_UNSET_SCENE, 4711)).response_code(),
        APIResponse::SUCCESS);
    ASSERT_EQ(Send(setScene).response_code(), APIResponse::SUCCESS);
    ASSERT_TRUE(app.WaitForRequests(4, 10s));
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 4711, "caphost")).response_code(),
        APIResponse::SUCCESS);

    EXPECT_EQ(Received(app),
        (std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0", "STREAM_REQUEST_MUTE",
            "STREAM_REQUEST_DEACTIVATING", "STREAM_REQUEST_ACTIVATED 0", "STREAM_REQUEST_DEACTIVATING"}));
    ASSERT_TRUE(events.WaitForRequests(2, 10s));
    EXPECT_EQ(Received(events),
        (std::vector<std::string>{
            "STREAM_REQUEST_EVENT CREATED 4711 Zoom", "STREAM_REQUEST_EVENT DESTROYED 4711 Zoom"}));
}
