// What the cameras ask of the layer above, with a recording stand-in for it:
// the cameras and their manager post their events to what the manager was
// handed, and sending an event runs its reaction there and sends what the
// reaction answered; a stale event does nothing.
#include "camera/CameraEvent.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/support/RecordingCameraEvents.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

using cameratest::WaitUntil;
using kpxsim::SimControl;
using qvxapi::APICamera;
using qvxtest::RecordingCameraEvents;
using Call = RecordingCameraEvents::Call;

namespace {

class CameraEventReactions : public cameratest::SimCameraTest {
protected:
    ICameraEvents* CameraEvents() override { return &events; }

    // The types of what was posted until now, setting changes left out (the
    // SDK may report some while a camera is taken on).
    std::vector<CameraEventType> PostedTypes()
    {
        for (std::unique_ptr<CameraEvent>& event : events.TakePosted()) {
            EXPECT_EQ(event->GetGeneration(), events.generation);
            if (event->GetType() != CameraEventType::SettingChanged)
                posted.push_back(std::move(event));
        }
        std::vector<CameraEventType> types;
        for (const std::unique_ptr<CameraEvent>& event : posted)
            types.push_back(event->GetType());
        return types;
    }

    // Declared before the fixture's manager goes in TearDown, and so outlives it.
    RecordingCameraEvents events;
    std::vector<std::unique_ptr<CameraEvent>> posted;
};

} // namespace

TEST_F(CameraEventReactions, ACameraAndItsManagerPostToWhatTheManagerWasHanded)
{
    using Type = CameraEventType;
    Camera* camera = StreamHeldCamera("S1");
    ASSERT_NE(camera, nullptr);
    // The SDK's notice of the new camera, then its first frame and its size.
    ASSERT_TRUE(WaitUntil([&] { return PostedTypes().size() >= 3; }));
    ASSERT_EQ(PostedTypes(),
        (std::vector<Type>{Type::CameraConnected, Type::FrameAvailable, Type::FrameSizeChanged}));
    EXPECT_EQ(posted[1]->GetModelName(), "Movrin Zarn R8");
    EXPECT_EQ(posted[1]->GetSerialNumber(), "S1");
    EXPECT_EQ(posted[2]->GetFrameWidth(), 640);
    EXPECT_EQ(posted[2]->GetFrameHeight(), 360);

    ASSERT_TRUE(SimControl::Unplug("S1"));
    ASSERT_TRUE(WaitUntil([&] { return PostedTypes().size() >= 4; }));
    EXPECT_EQ(posted[3]->GetType(), Type::CameraDisconnected);
    EXPECT_EQ(posted[3]->GetSerialNumber(), "S1");
    // Posting is all the cameras do: nothing reacted yet.
    EXPECT_TRUE(events.Calls().empty());
}

TEST_F(CameraEventReactions, SendingRunsTheReactionAndSendsWhatItAnswered)
{
    TestPeer peer(PortName(PortKind::kCameraEvent));
    ASSERT_TRUE(peer.WaitUntilServing(std::chrono::seconds(5)));
    struct Case {
        CameraEventType type;
        bool answer;
        const char* reaction; // null: none
        bool sent;
        APICamera::Event event;
        bool rejected;
        bool defaultScene;
    };
    using Type = CameraEventType;
    const Case cases[] = {
        {Type::CameraConnected, true, "HandleCameraConnected", false, {}, false, false},
        {Type::CameraConnected, false, "HandleCameraConnected", true, APICamera::CONNECTED, true, false},
        {Type::CameraDisconnected, true, "HandleCameraDisconnected", true, APICamera::DISCONNECTED, false,
            true},
        {Type::CameraDisconnected, false, "HandleCameraDisconnected", true, APICamera::DISCONNECTED, false,
            false},
        {Type::WifiCameraConnected, true, "HandleWifiCameraConnected", false, {}, false, false},
        {Type::WifiCameraDisconnected, true, "HandleWifiCameraDisconnected", false, {}, false, false},
        {Type::SettingChanged, true, nullptr, true, APICamera::SETTING_CHANGE, false, false},
        {Type::FrameSizeChanged, true, "AddCameraStats", true, APICamera::FRAME_SIZE_CHANGE, false, false},
        {Type::FrameAvailable, true, "AddCameraToDefaultScene", true, APICamera::CONNECTED, false, true},
        {Type::FrameAvailable, false, "AddCameraToDefaultScene", true, APICamera::CONNECTED, false, false},
    };
    size_t received = 0;
    for (const Case& c : cases) {
        const std::string name = "type " + std::to_string(static_cast<int>(c.type)) + ", answer "
            + std::to_string(static_cast<int>(c.answer));
        events.answer = c.answer;
        events.ClearCalls();
        CameraEvent(&events, c.type, "Movrin Zarn R8", "S1", 320, 240, 30, false).Send();

        const bool named = c.type == Type::CameraDisconnected || c.type == Type::FrameSizeChanged
            || c.type == Type::FrameAvailable;
        const std::vector<Call> expected = c.reaction == nullptr ? std::vector<Call>{}
            : named ? std::vector<Call>{{c.reaction, "Movrin Zarn R8", "S1", events.generation}}
                    : std::vector<Call>{{c.reaction, "", "", events.generation}};
        EXPECT_EQ(events.Calls(), expected) << name;
        // Send returns once the event port answered.
        const auto commands = peer.Commands();
        ASSERT_EQ(commands.size(), received + (c.sent ? 1 : 0)) << name;
        if (!c.sent)
            continue;
        const APICamera& camera = commands.back().cameras(0);
        EXPECT_EQ(camera.event(), c.event) << name;
        EXPECT_EQ(camera.serial_number(), "S1") << name;
        EXPECT_EQ(camera.streaming_rejected(), c.rejected) << name;
        EXPECT_EQ(camera.default_scene_event(), c.defaultScene) << name;
        EXPECT_EQ(camera.frame_width(), c.type == Type::FrameSizeChanged ? 320 : 0) << name;
        received = commands.size();
    }
}

TEST_F(CameraEventReactions, AnEventFromAnEarlierGenerationDoesNothing)
{
    TestPeer peer(PortName(PortKind::kCameraEvent));
    ASSERT_TRUE(peer.WaitUntilServing(std::chrono::seconds(5)));
    for (int type = 0; type <= static_cast<int>(CameraEventType::FrameAvailable); ++type) {
        CameraEvent stale(&events, static_cast<CameraEventType>(type), "Movrin Zarn R8", "S1", 320, 240);
        events.generationCurrent = false;
        stale.Send();
        events.generationCurrent = true;
        EXPECT_TRUE(events.Calls().empty()) << type;
    }
    EXPECT_TRUE(peer.Requests().empty());
}

// While headless a new size becomes the headless stream size, but only where
// the layer above counted it.
TEST_F(CameraEventReactions, ASizeIsTakenOverWhileHeadlessOnlyWhereItIsCounted)
{
    GlobalSettings::SetHeadlessMode(true);
    for (const bool counted : {false, true}) {
        ASSERT_TRUE(GlobalSettings::SetHeadlessStreamSize(640, 360, false));
        events.statsCounted = counted;
        CameraEvent(&events, CameraEventType::FrameSizeChanged, "Movrin Zarn R8", "S1", 1280, 720).Send();
        EXPECT_EQ(GlobalSettings::GetHeadlessStreamWidth(), counted ? 1280 : 640) << counted;
        EXPECT_EQ(GlobalSettings::GetHeadlessStreamHeight(), counted ? 720 : 360) << counted;
    }
    GlobalSettings::SetHeadlessMode(false);
}
