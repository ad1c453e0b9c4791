// Cameras as the settings application hears of them: a camera plugged in is
// opened and streamed by the command manager's reaction, and its first frame,
// size changes and removal arrive as CAMERA_EVENT commands on the event port.
#include "camera/CameraEvent.h"
#include "command/APICommandManager.h"
#include "core/EventSender.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/support/EventGate.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

using cameratest::FastTiming;
using cameratest::WaitUntil;
using kpxsim::SimControl;
using qvxapi::APICamera;
using qvxapi::APICommand;

namespace {

class CameraEvents : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
        GlobalSettings::SetLogLevel(4, false);
        GlobalSettings::SetHeadlessMode(false);
        ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
        peer = std::make_unique<TestPeer>(PortName(PortKind::kCameraEvent));
        ASSERT_TRUE(peer->WaitUntilServing(std::chrono::seconds(5)));
        manager = std::make_unique<APICommandManager>(FastTiming());
    }

    void TearDown() override
    {
        manager.reset();
        peer.reset();
        SimControl::Reset();
        GlobalSettings::SetHeadlessMode(false);
        unsetenv("QVX_SYSTEM_ROOT");
    }

    // The cameras[0] of every CAMERA_EVENT received, once `count` have come.
    std::vector<APICamera> Events(size_t count)
    {
        EXPECT_TRUE(peer->WaitForRequests(count, std::chrono::seconds(10)));
        std::vector<APICamera> events;
        for (const APICommand& command : peer->Commands()) {
            EXPECT_EQ(command.command_type(), APICommand::CAMERA_EVENT);
            if (command.cameras_size() == 1)
                events.push_back(command.cameras(0));
        }
        return events;
    }

    std::unique_ptr<TestPeer> peer;
    std::unique_ptr<APICommandManager> manager;
    qvxtest::LogReader log;
};

} // namespace

TEST_F(CameraEvents, APluggedCameraIsOpenedStreamedAndAnnounced)
{
    auto wanted = SimControl::UsbCamera("Movrin Zarn R8", "S1");
    wanted.set_frame_width(640);
    wanted.set_frame_height(360);
    ASSERT_TRUE(SimControl::Plug(wanted));

    // The connection itself is not sent: the first frame is.
    auto events = Events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event(), APICamera::CONNECTED);
    EXPECT_EQ(events[0].model_name(), "Movrin Zarn R8");
    EXPECT_EQ(events[0].serial_number(), "S1");
    EXPECT_FALSE(events[0].streaming_rejected());
    EXPECT_EQ(events[1].event(), APICamera::FRAME_SIZE_CHANGE);
    EXPECT_EQ(events[1].frame_width(), 640);
    EXPECT_EQ(events[1].frame_height(), 360);
    EXPECT_TRUE(
        qvxtest::LogReader::Contains(log.NewTexts(), "CameraEvent::Send: camera connection detected"));

    Camera* camera = manager->GetCameraManager().GetCamera("Movrin Zarn R8", "S1");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::Streaming);

    // A new live-view size is centred, and told once.
    ASSERT_TRUE(SimControl::SetFrames("S1", 320, 180, 30));
    events = Events(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].event(), APICamera::FRAME_SIZE_CHANGE);
    EXPECT_EQ(events[2].frame_width(), 320);
    EXPECT_EQ(camera->GetFormat().width, 640);

    ASSERT_TRUE(SimControl::Unplug("S1"));
    events = Events(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].event(), APICamera::DISCONNECTED);
    EXPECT_FALSE(events[3].default_scene_event());
    // Held while it is away, to be bound again when it comes back.
    EXPECT_EQ(manager->GetCameraManager().GetCamera("Movrin Zarn R8", "S1"), camera);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::NotFound);
}

TEST_F(CameraEvents, BadFramesAnnounceNothing)
{
    auto wanted = SimControl::UsbCamera("Movrin Zarn R8", "S1");
    wanted.set_frame_width(320);
    wanted.set_frame_height(240);
    wanted.set_frame_rate(0);
    ASSERT_TRUE(SimControl::Plug(wanted));
    ASSERT_TRUE(WaitUntil([&] {
        Camera* camera = manager->GetCameraManager().GetCamera("Movrin Zarn R8", "S1");
        return camera != nullptr && camera->GetStatus() == CameraStatus::Streaming;
    }));
    ASSERT_TRUE(SimControl::FailFrames("S1", kpxsim::FRAME_FAULT_BAD_HEADER, 1));
    ASSERT_TRUE(SimControl::StepFrames("S1"));
    ASSERT_TRUE(WaitUntil([] { return SimControl::Cameras().at(0).frames_delivered() == 1; }));
    ASSERT_TRUE(SimControl::StepFrames("S1"));
    const auto events = Events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event(), APICamera::CONNECTED);
    EXPECT_EQ(events[1].frame_width(), 320);
    EXPECT_EQ(events[1].frame_height(), 240);
}

TEST_F(CameraEvents, NothingIsSentWhileHeadless)
{
    GlobalSettings::SetHeadlessMode(true);
    PostCameraEvent(std::make_unique<CameraEvent>(
        manager->GetCameraManager().Events(), CameraEventType::SettingChanged, "Movrin Zarn R8", "S1"));
    EXPECT_TRUE(WaitUntil([&] {
        return qvxtest::LogReader::Contains(log.NewTexts(), "CameraEvent::Send: error sending camera event");
    }));
    EXPECT_TRUE(peer->Requests().empty());
}

// In a backlog (here from the first event on), a camera's later setting
// change or frame size stands for the earlier one, the size with the highest
// rate of both for the statistics. Past the bound its connection, first frame
// and disconnection stay, and so does a pairing notice, while notices go.
TEST(CameraEventQueue, UndeliveredEventsMergeAndReactionsOutlastNotices)
{
    GlobalSettings::SetHeadlessMode(false);
    TestPeer peer(PortName(PortKind::kCameraEvent));
    ASSERT_TRUE(peer.WaitUntilServing(std::chrono::seconds(5)));
    const std::string model = "Movrin Zarn R8";
    const auto event
        = [&](CameraEventType type, const std::string& serial, int32_t width = 0, int32_t fps = 0) {
              return std::make_unique<CameraEvent>(nullptr, type, model, serial, width, width / 2, fps);
          };
    {
        qvxtest::EventGate gate;
        EventSender sender([](int32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, 6, 0);
        sender.Enqueue(std::make_unique<qvxtest::EventGate::Held>(gate));
        ASSERT_TRUE(gate.WaitUntilTaken());
        sender.Enqueue(event(CameraEventType::FrameAvailable, "S1", 640, 30));
        sender.Enqueue(event(CameraEventType::FrameSizeChanged, "S1", 640, 30));
        sender.Enqueue(event(CameraEventType::FrameSizeChanged, "S1", 320, 15));
        sender.Enqueue(event(CameraEventType::SettingChanged, "S1"));
        sender.Enqueue(event(CameraEventType::SettingChanged, "S1"));
        sender.Enqueue(event(CameraEventType::CameraDisconnected, "S1"));
        sender.Enqueue(std::make_unique<CameraEvent>(nullptr, CameraEventType::WifiCameraConnected));
        for (const char* serial : {"S2", "S3", "S4"})
            sender.Enqueue(event(CameraEventType::SettingChanged, serial));
        gate.Open();
        ASSERT_TRUE(peer.WaitForRequests(5, std::chrono::seconds(10)));
    }
    std::vector<std::string> told;
    for (const APICommand& command : peer.Commands()) {
        const APICamera& camera = command.cameras(0);
        told.push_back(APICamera::Event_Name(camera.event()) + " " + camera.serial_number() + " "
            + std::to_string(camera.frame_width()));
    }
    EXPECT_EQ(told,
        (std::vector<std::string>{"CONNECTED S1 0", "FRAME_SIZE_CHANGE S1 320", "DISCONNECTED S1 0",
            "SETTING_CHANGE S3 0", "SETTING_CHANGE S4 0"}));

    CameraEvent faster(nullptr, CameraEventType::FrameSizeChanged, model, "S1", 640, 360, 30);
    CameraEvent slower(nullptr, CameraEventType::FrameSizeChanged, model, "S1", 320, 180, 15);
    EXPECT_EQ(faster.MergeWith(slower), Event::Merge::Replaced);
    EXPECT_EQ(slower.GetFps(), 30);
    EXPECT_EQ(slower.GetFrameWidth(), 320);
}
