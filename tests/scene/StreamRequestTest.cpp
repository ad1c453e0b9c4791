// A host's stream request as the host's two ports and the settings
// application's event port see it, and what it does to its scenes' counts.
#include "scene/StreamRequest.h"
#include "scene/StreamRequestEvent.h"

#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "tests/support/FakeStreamedScene.h"
#include "tests/support/ReceivedCommands.h"
#include "tests/support/StepClock.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIStreamRequest;
using qvxtest::FakeStreamedScene;
using qvxtest::Received;

namespace {

class StreamRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(app.WaitUntilServing(5s));
        ASSERT_TRUE(preview.WaitUntilServing(5s));
        request->SetId(4711);
    }

    // Both ports have received `count` messages, and they are `expected`.
    void ExpectBothReceived(size_t count, const std::vector<std::string>& expected)
    {
        EXPECT_TRUE(app.WaitForRequests(count, 5s));
        EXPECT_TRUE(preview.WaitForRequests(count, 5s));
        EXPECT_EQ(Received(app), expected);
        EXPECT_EQ(Received(preview), expected);
    }

    TestPeer app{PortName(PortKind::kApp, "4711")};
    TestPeer preview{PortName(PortKind::kAppPreview, "4711")};
    FakeStreamedScene two{2}, three{3};
    std::unique_ptr<StreamRequest> request = std::make_unique<StreamRequest>();
};

} // namespace

TEST_F(StreamRequestTest, EveryNewSceneIsAnnouncedOnBothPortsAndCountedOnce)
{
    ASSERT_TRUE(request->StartStream());
    ASSERT_TRUE(request->StartPreview());
    request->SetScene(&two);
    ExpectBothReceived(1, {"STREAM_REQUEST_ACTIVATED 2"});
    EXPECT_EQ(two.streamRefs, 1);

    request->SetScene(&three);
    ExpectBothReceived(2, {"STREAM_REQUEST_ACTIVATED 2", "STREAM_REQUEST_ACTIVATED 3"});
    EXPECT_EQ(two.streamRefs, 0);
    EXPECT_EQ(three.streamRefs, 1);
    EXPECT_EQ(request->GetScene(), &three);

    // The same scene again: announced again, counted once.
    request->SetScene(&three);
    ExpectBothReceived(
        3, {"STREAM_REQUEST_ACTIVATED 2", "STREAM_REQUEST_ACTIVATED 3", "STREAM_REQUEST_ACTIVATED 3"});
    EXPECT_EQ(three.streamRefs, 1);

    request->SetScene(nullptr);
    ExpectBothReceived(4,
        {"STREAM_REQUEST_ACTIVATED 2", "STREAM_REQUEST_ACTIVATED 3", "STREAM_REQUEST_ACTIVATED 3",
            "STREAM_REQUEST_DEACTIVATING"});
    EXPECT_EQ(three.streamRefs, 0);
    EXPECT_EQ(request->GetScene(), nullptr);
}

// Streamer passes that run while the request is still taking its scene
// announce it, and no later pass announces it again.
TEST_F(StreamRequestTest, APassDuringTheSceneChangeLeavesTheSceneAnnouncedOnce)
{
    qvxtest::StepClock clock;
    auto held = std::make_unique<StreamRequest>(clock.PassClock());
    held->SetId(4711);
    ASSERT_TRUE(held->StartStream());
    ASSERT_TRUE(held->StartPreview());
    ASSERT_TRUE(clock.Step(0, 2)); // both asleep after a pass without a scene
    bool passed = false;
    two.onAddStreamRef = [&] { passed = clock.Step(2, 2); };
    held->SetScene(&two);
    two.onAddStreamRef = nullptr;
    ASSERT_TRUE(passed);
    ASSERT_TRUE(clock.Step(2, 2));
    ExpectBothReceived(1, {"STREAM_REQUEST_ACTIVATED 2"});
    held.reset();
}

TEST_F(StreamRequestTest, OnlyAHostThatWasGivenASceneIsToldItIsGone)
{
    // Never started: nothing was announced, so nothing is taken back.
    request->SetScene(&two);
    request->SetScene(nullptr);
    EXPECT_TRUE(app.Commands().empty());
    EXPECT_TRUE(preview.Commands().empty());

    request->SetScene(&two);
    ASSERT_TRUE(request->StartStream());
    ASSERT_TRUE(request->StartPreview());
    ExpectBothReceived(1, {"STREAM_REQUEST_ACTIVATED 2"});
    request.reset();
    EXPECT_EQ(Received(app),
        (std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 2", "STREAM_REQUEST_DEACTIVATING"}));
    EXPECT_EQ(Received(preview), Received(app));
}

TEST(StreamRequestEventTest, TellsTheSettingsApplicationOfCreatedAndDestroyedRequestsOnly)
{
    GlobalSettings::SetHeadlessMode(false);
    TestPeer events(PortName(PortKind::kStreamRequestEvent));
    ASSERT_TRUE(events.WaitUntilServing(5s));
    for (const int32_t type : {StreamRequestEvent::kCreated, 7, StreamRequestEvent::kDestroyed}) {
        StreamRequestEvent event;
        event.SetEventType(type);
        event.SetHostPid(4711);
        event.SetHostDescription("Zoom");
        event.Send();
    }
    const auto commands = events.Commands();
    ASSERT_EQ(commands.size(), 2u);
    const APIStreamRequest::Event expected[] = {APIStreamRequest::CREATED, APIStreamRequest::DESTROYED};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(commands[i].command_type(), APICommand::STREAM_REQUEST_EVENT);
        ASSERT_EQ(commands[i].stream_requests_size(), 1);
        EXPECT_EQ(commands[i].stream_requests(0).host_pid(), 4711);
        EXPECT_EQ(commands[i].stream_requests(0).host_description(), "Zoom");
        EXPECT_EQ(commands[i].stream_requests(0).event(), expected[i]);
    }
}
