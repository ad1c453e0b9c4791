// A host's stream request as the host's two ports and the settings
// application's event port see it, and what it does to its scenes' counts.
#include "scene/StreamRequest.h"
#include "scene/InputStreamEvent.h"
#include "scene/StreamRequestEvent.h"

#include "core/EventSender.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "tests/support/EventGate.h"
#include "tests/support/FakeStreamedScene.h"
#include "tests/support/ReceivedCommands.h"
#include "tests/support/StepClock.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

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

namespace {

// "C pid text" a created request, "D pid text" a destroyed one, "F id" an input
// stream's first frame.
std::unique_ptr<Event> MakeEvent(const std::string& text)
{
    std::istringstream words(text);
    char kind = 0;
    int32_t id = 0;
    std::string description;
    words >> kind >> id >> description;
    if (kind == 'F') {
        auto event = std::make_unique<InputStreamEvent>();
        event->SetInputStreamId(id);
        return event;
    }
    auto event = std::make_unique<StreamRequestEvent>();
    event->SetEventType(kind == 'C' ? StreamRequestEvent::kCreated : StreamRequestEvent::kDestroyed);
    event->SetHostPid(id);
    event->SetHostDescription(description);
    return event;
}

} // namespace

// In a backlog (here from the first event on), a request created and
// destroyed again unseen is no news, and a second notice of one host or stream says
// only what the first said; the one that stays stands at its own place.
TEST(StreamRequestEventTest, UndeliveredEventsOfOneHostOrStreamMerge)
{
    GlobalSettings::SetHeadlessMode(false);
    TestPeer requests(PortName(PortKind::kStreamRequestEvent));
    TestPeer streams(PortName(PortKind::kInputStreamEvent));
    ASSERT_TRUE(requests.WaitUntilServing(5s));
    ASSERT_TRUE(streams.WaitUntilServing(5s));
    struct Case {
        std::vector<std::string> queued;
        std::vector<std::string> requestsTold;
        std::vector<int32_t> streamsTold;
    };
    const Case cases[] = {
        {{"C 1 a", "D 1 a"}, {}, {}},
        {{"D 1 a", "C 1 b"}, {"DESTROYED 1 a", "CREATED 1 b"}, {}},
        {{"C 1 a", "C 2 b", "D 1 a"}, {"CREATED 2 b"}, {}},
        {{"D 5 x", "C 6 y", "D 5 z"}, {"CREATED 6 y", "DESTROYED 5 z"}, {}},
        {{"C 7 a", "D 7 a", "C 7 b", "D 7 b", "C 7 c"}, {"CREATED 7 c"}, {}},
        {{"F 3", "F 4", "F 3", "C 3 a", "D 3 a"}, {}, {4, 3}},
    };
    const auto fast = [](int32_t) { std::this_thread::sleep_for(1ms); };
    for (const Case& c : cases) {
        const size_t requestsBefore = requests.Commands().size();
        const size_t streamsBefore = streams.Commands().size();
        {
            qvxtest::EventGate gate;
            EventSender sender(fast, EventSender::kMaxQueuedEvents, 0);
            sender.Enqueue(std::make_unique<qvxtest::EventGate::Held>(gate));
            ASSERT_TRUE(gate.WaitUntilTaken());
            for (const std::string& text : c.queued)
                sender.Enqueue(MakeEvent(text));
            // Sent last: once it came, so did everything before it.
            sender.Enqueue(MakeEvent("F 99"));
            gate.Open();
            ASSERT_TRUE(streams.WaitForRequests(streamsBefore + c.streamsTold.size() + 1, 5s));
        }
        std::vector<std::string> requestsTold;
        for (const std::string& line : Received(requests))
            requestsTold.push_back(line.substr(line.find(' ') + 1));
        requestsTold.erase(requestsTold.begin(), requestsTold.begin() + std::ptrdiff_t(requestsBefore));
        std::vector<int32_t> streamsTold;
        for (const APICommand& command : streams.Commands())
            streamsTold.push_back(command.input_streams(0).id());
        streamsTold.erase(streamsTold.begin(), streamsTold.begin() + std::ptrdiff_t(streamsBefore));
        EXPECT_EQ(streamsTold.back(), 99);
        streamsTold.pop_back();
        EXPECT_EQ(requestsTold, c.requestsTold) << c.queued.front();
        EXPECT_EQ(streamsTold, c.streamsTold) << c.queued.front();
    }
}
