// The command manager with cameras on the simulated SDK: a camera plugged in
// is opened and streamed by its reaction and announced as CAMERA_EVENT
// commands on the event port, a camera stuck streaming kills the service at
// shutdown, and entering headless mode destroys the cameras.
#include "camera/CameraEvent.h"
#include "command/APICommandManager.h"
#include "core/GlobalSettings.h"
#include "core/KillSwitch.h"
#include "core/PortNames.h"
#include "core/Stopwatch.h"
#include "protobuf/MessageBytes.h"
#include "tests/camera/CameraTestSupport.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using cameratest::FakeClock;
using cameratest::FastTiming;
using cameratest::WaitUntil;
using kpxsim::SimControl;
using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxtest::LogReader;

namespace {

// Runs the command manager against simulated cameras and checks what leaves the event port, what
// reaches the log and what state the cameras end in. In the fixture tests a simulated plug, frame
// or unplug makes the manager send a command, which a listening peer collects and Events()
// unpacks. The later tests build their own manager, to drive shutdown through a counting kill
// switch and to hand a serialized command straight to the callback. The simulator, global settings
// and environment variable are shared by the whole process, so each test sets them up first and
// resets the simulator only after its manager is gone.
class CameraEvents : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
        GlobalSettings::SetLogLevel(4, false);
        GlobalSettings::SetHeadlessMode(false);
        ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
        // The peer has to be serving before the manager exists, so that the first event already
        // has a listener.
        peer = std::make_unique<TestPeer>(PortName(PortKind::kCameraEvent));
        ASSERT_TRUE(peer->WaitUntilServing(std::chrono::seconds(5)));
        manager = std::make_unique<APICommandManager>(FastTiming());
    }

    void TearDown() override
    {
        // The manager goes first, while the peer and the simulated cameras it works with are still
        // there.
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
    // The event reports the new 320 width while the camera's own format keeps the 640 it started
    // with.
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
    // With a rate of 0 the test delivers frames itself through StepFrames, so it decides which one
    // is bad.
    wanted.set_frame_rate(0);
    ASSERT_TRUE(SimControl::Plug(wanted));
    ASSERT_TRUE(WaitUntil([&] {
        Camera* camera = manager->GetCameraManager().GetCamera("Movrin Zarn R8", "S1");
        return camera != nullptr && camera->GetStatus() == CameraStatus::Streaming;
    }));
    ASSERT_TRUE(SimControl::FailFrames("S1", kpxsim::FRAME_FAULT_BAD_HEADER, 1));
    ASSERT_TRUE(SimControl::StepFrames("S1"));
    // Waits until the bad frame is through before stepping again, so the two steps stay separate
    // frames. Index 0 is the only camera plugged in.
    ASSERT_TRUE(WaitUntil([] { return SimControl::Cameras().at(0).frames_delivered() == 1; }));
    ASSERT_TRUE(SimControl::StepFrames("S1"));
    // Two frames were stepped but only the good one counts: it brings the connection and the 320
    // by 240 size, and the bad one before it adds no event.
    const auto events = Events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event(), APICamera::CONNECTED);
    EXPECT_EQ(events[1].frame_width(), 320);
    EXPECT_EQ(events[1].frame_height(), 240);
}

TEST_F(CameraEvents, NothingIsSentWhileHeadless)
{
    GlobalSettings::SetHeadlessMode(true);
    // Put directly on the manager's event queue; no camera needs to be plugged in for it.
    PostCameraEvent(std::make_unique<CameraEvent>(
        manager->GetCameraManager().Events(), CameraEventType::SettingChanged, "Movrin Zarn R8", "S1"));
    // The log line proves the event was handled. Without this wait the peer could look empty
    // merely because nothing had been processed yet.
    EXPECT_TRUE(WaitUntil([&] {
        return qvxtest::LogReader::Contains(log.NewTexts(), "CameraEvent::Send: error sending camera event");
    }));
    EXPECT_TRUE(peer->Requests().empty());
}

namespace {

// A kill switch whose kill only counts.
struct CountingKill {
    std::atomic<int> kills{0};
    KillSwitch::Hooks Hooks()
    {
        KillSwitch::Hooks hooks;
        hooks.listProcesses = [] { return std::vector<std::string>(); };
        hooks.requestShutdown = [] { return true; };
        hooks.kill = [this] { ++kills; };
        // Ignores the requested time and sleeps 1 ms, to keep the test short.
        hooks.sleep = [](int32_t) { SleepMs(1); };
        return hooks;
    }
};

} // namespace

TEST(CameraShutdown, AStuckCameraKillsTheServiceAtShutdown)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    GlobalSettings::SetLogLevel(4, false);
    GlobalSettings::SetHeadlessMode(false);
    ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    FakeClock clock;
    CountingKill counting;
    {
        // Declared before the manager so that it is destroyed after it.
        KillSwitch killSwitch(counting.Hooks());
        APICommandManager commands(clock.Timing());
        commands.SetKillSwitch(&killSwitch);
        CameraManager& cameras = commands.GetCameraManager();
        ASSERT_TRUE(SimControl::Plug(SimControl::UsbCamera("Movrin Zarn R8", "S1")));
        ASSERT_TRUE(WaitUntil([&] {
            Camera* camera = cameras.GetCamera("Movrin Zarn R8", "S1");
            return camera != nullptr && camera->GetStatus() == CameraStatus::Streaming;
        }));
        LogReader log;
        // The baseline: a camera that streams normally must not cause a kill, so the later count
        // of 1 belongs to the stuck one.
        commands.Shutdown(true);
        EXPECT_EQ(counting.kills, 0);

        ASSERT_TRUE(cameratest::HoldDownloads("S1"));
        // One millisecond past the limit, by moving the fake clock instead of waiting.
        clock.Advance(CameraTiming::kStuckDownloadMs + 1);
        commands.Shutdown(true);
        EXPECT_EQ(counting.kills, 1);
        EXPECT_TRUE(commands.IsShutdownRequested());
        EXPECT_TRUE(LogReader::Contains(
            log.NewTexts(), "APICommandManager::Shutdown: camera/s stuck streaming, killing service"));
        // The switch is detached and the download released before the scope ends and destroys the
        // manager with its camera.
        commands.SetKillSwitch(nullptr);
        SimControl::HoldDownloads("S1", false);
    }
    SimControl::Reset();
    unsetenv("QVX_SYSTEM_ROOT");
}

// Entering headless mode stops everything: the held cameras go, their sessions closed.
TEST(CameraStopAll, StoppingEverythingDestroysTheCameras)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    GlobalSettings::SetLogLevel(4, false);
    GlobalSettings::SetHeadlessMode(false);
    ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    {
        APICommandManager commands(cameratest::FastTiming());
        CameraManager& cameras = commands.GetCameraManager();
        ASSERT_TRUE(SimControl::Plug(SimControl::UsbCamera("Movrin Zarn R8", "S1")));
        ASSERT_TRUE(WaitUntil([&] {
            Camera* camera = cameras.GetCamera("Movrin Zarn R8", "S1");
            return camera != nullptr && camera->GetStatus() == CameraStatus::Streaming;
        }));
        // Drops the calls made while the camera was opened, so the journal checked below covers
        // only what the command causes.
        SimControl::ClearJournal();
        // The hand-over that follows looks for cameras again: this one it cannot open.
        ASSERT_TRUE(SimControl::FailCall("KpxOpenSession", KPX_ERR_DEVICE_NOT_FOUND, 0, "S1"));
        qvxapi::APICommand command;
        command.set_command_type(qvxapi::APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING);
        const std::vector<uint8_t> bytes = SerializeMessage(command);
        // The callback is called directly, without a socket, and the checks follow with no wait:
        // the cameras must be gone when it returns.
        commands.Callback(bytes.data(), bytes.size());
        EXPECT_TRUE(cameras.GetCameras().empty());
        // Checked while the manager is still alive, so the one close comes from the command and
        // not from the manager's destruction.
        EXPECT_EQ(SimControl::Journal("KpxCloseSession", "S1").size(), 1u);
    }
    SimControl::Reset();
    unsetenv("QVX_SYSTEM_ROOT");
}
