// The service from start-up to the settings application's take-over, as the
// plug-ins and the settings application meet the real program: a host served
// from the default scene while headless, the hand-over, saving and clearing.
#include "core/PortNames.h"
#include "core/SaveFolders.h"
#include "platform/kpxkit/SimControlClient.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PeerCommands.h"
#include "tests/support/ReceivedCommands.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIResponse;
using qvxtest::HostCommand;
using qvxtest::Received;
using qvxtest::ServiceProcess;
namespace fs = std::filesystem;

namespace {

APIResponse Send(const APICommand& command)
{
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    return response;
}

APIResponse Send(APICommand::CommandType type)
{
    return Send(qvxtest::TypeOnly(type));
}

// Files of the user's sources and scenes that the service wrote.
std::vector<std::string> SavedFiles()
{
    std::vector<std::string> files;
    for (const std::string& folder : {GetSceneSaveDirectory(), GetInputStreamSaveDirectory(),
             GetCameraSaveDirectory(), GetDeviceSaveDirectory()}) {
        for (const auto& entry : fs::directory_iterator(folder))
            files.push_back(entry.path().filename().string());
    }
    return files;
}

// A host's create while headless: answered with scene 0, whose channel has the headless size.
void CreateServedFromSceneZero(int32_t pid)
{
    const APIResponse created = Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, pid));
    ASSERT_EQ(created.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(created.scenes_size(), 1);
    EXPECT_EQ(created.scenes(0).id(), 0);
    FrameChannelReader reader;
    ASSERT_TRUE(reader.Open(0));
    EXPECT_EQ(reader.Width(), 1024);
    EXPECT_EQ(reader.Height(), 576);
}

constexpr const char* kModel = "Movrin Zarn R8";

// The simulated camera as the SDK holds it (default: nothing plugged under that serial).
kpxsim::CameraState SimCamera(const std::string& serial)
{
    kpxsim::ControlRequest request;
    request.mutable_list_cameras();
    kpxsim::ControlReply reply;
    EXPECT_TRUE(kpxsim::SimControlClient::Request(request, &reply));
    for (const kpxsim::CameraState& camera : reply.cameras()) {
        if (camera.serial_number() == serial)
            return camera;
    }
    return {};
}

size_t SessionsOpened(const std::string& serial)
{
    kpxsim::ControlRequest request;
    request.mutable_journal()->set_call("KpxOpenSession");
    request.mutable_journal()->set_serial_number(serial);
    kpxsim::ControlReply reply;
    EXPECT_TRUE(kpxsim::SimControlClient::Request(request, &reply));
    return size_t(reply.journal_size());
}

bool StepFrame(const std::string& serial)
{
    kpxsim::ControlRequest request;
    request.mutable_step_frames()->set_serial_number(serial);
    request.mutable_step_frames()->set_count(1);
    kpxsim::ControlReply reply;
    return kpxsim::SimControlClient::Request(request, &reply) && reply.ok();
}

std::string OneCamera(const std::string& serial, const std::string& more = {})
{
    return qvxtest::WriteScenario("camera.textproto",
        "cameras { model_name: \"" + std::string(kModel) + "\" serial_number: \"" + serial + "\" " + more
            + "}\n");
}

// Each look is a command to the service or its simulation: one every 10 ms does.
template <typename Condition> bool WaitUntil(Condition&& condition)
{
    return qvxtest::WaitUntil(condition, 10s, 10ms);
}

} // namespace

TEST(HeadlessService, AHostIsServedBeforeTheSettingsApplicationWhichThenTakesOver)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    qvxtest::LogEverything();
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    TestPeer app(PortName(PortKind::kApp, "4711"));
    ASSERT_TRUE(app.WaitUntilServing(5s));

    // The plug-in asks for video and reads scene 0's channel at the headless size.
    ASSERT_NO_FATAL_FAILURE(CreateServedFromSceneZero(4711));
    FrameChannelReader reader;
    ASSERT_TRUE(reader.Open(0));
    std::vector<uint8_t> pixels;
    for (int look = 0; look < 1000 && !reader.Read(&pixels, true); ++look)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(pixels.empty());
    EXPECT_TRUE(SavedFiles().empty());
    EXPECT_EQ(Send(APICommand::SCENE_GET_LIST).response_code(), APIResponse::ERROR_INVALID_COMMAND);

    // The settings application takes over: the host is moved onto scene 0 and activated.
    ASSERT_EQ(
        Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(), APIResponse::SUCCESS);
    ASSERT_TRUE(app.WaitForRequests(1, 10s));
    EXPECT_EQ(Received(app), std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0"});
    EXPECT_FALSE(Send(APICommand::GLOBAL_SETTINGS_GET).global_settings().headlessmodeenabled());
    EXPECT_EQ(Send(APICommand::ANALYTICS_GET_STATS).analytics().max_num_simultaneous_channels(), 1);

    ASSERT_EQ(Send(APICommand::SERVICE_SAVE).response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(fs::exists(GetSceneSaveDirectory() + "/scene0"));
    EXPECT_TRUE(fs::exists(GetDeviceSaveDirectory() + "/devices"));

    // No pairing service runs here: the clear still succeeds.
    ASSERT_EQ(Send(APICommand::SERVICE_CLEAR_SAVES).response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(SavedFiles().empty());
    EXPECT_FALSE(fs::exists(qvxtest::DataHome() + "/QVXService/config.plist"));
    APIResponse stats;
    ASSERT_TRUE(qvxtest::ParseFile(GetStatsSaveDirectory() + "/stats", stats));
    EXPECT_EQ(stats.analytics().total_streams(), 0);
    // The host's request went with everything else; the service runs on, out of headless mode.
    EXPECT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_GET_ALL_LIST, 0)).stream_requests_size(), 0);
    EXPECT_FALSE(Send(APICommand::GLOBAL_SETTINGS_GET).global_settings().headlessmodeenabled());
}

// The figures outlive the process, and a stats file that was not ours does not stop it.
TEST(HeadlessService, UsageFiguresSurviveARestartAndACraftedFileIsTakenWithinBounds)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    {
        ServiceProcess service;
        ASSERT_TRUE(service.WaitUntilServing());
        ASSERT_EQ(Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(),
            APIResponse::SUCCESS);
        for (const int32_t pid : {21, 22}) {
            ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, pid)).response_code(),
                APIResponse::SUCCESS);
            ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_START_STREAM, pid)).response_code(),
                APIResponse::SUCCESS);
        }
        for (const int32_t pid : {21, 22})
            ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_DESTROY, pid)).response_code(),
                APIResponse::SUCCESS);
    }
    {
        ServiceProcess restarted;
        ASSERT_TRUE(restarted.WaitUntilServing());
        ASSERT_EQ(Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(),
            APIResponse::SUCCESS);
        const APIResponse stats = Send(APICommand::ANALYTICS_GET_STATS);
        EXPECT_EQ(stats.analytics().max_num_simultaneous_channels(), 2);
        EXPECT_EQ(stats.analytics().avg_num_simultaneous_channels(), 1);
    }

    // Counters that no service writes: negative, at the top of the range, lists too long.
    APIResponse crafted;
    crafted.mutable_analytics()->set_total_streams(-5);
    crafted.mutable_analytics()->set_total_stream_duration(INT32_MAX);
    crafted.mutable_analytics()->set_total_wifi_streams(-1);
    crafted.mutable_analytics()->set_total_wireless_stream_duration(INT32_MAX);
    for (int i = 0; i < 9; ++i)
        crafted.add_stream_requests()->set_host_description("host" + std::to_string(i));
    const std::vector<uint8_t> bytes = SerializeMessage(crafted);
    std::ofstream(GetStatsSaveDirectory() + "/stats", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    ASSERT_EQ(
        Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(), APIResponse::SUCCESS);
    const APIResponse stats = Send(APICommand::ANALYTICS_GET_STATS);
    ASSERT_EQ(stats.response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(stats.analytics().total_streams(), 0);
    EXPECT_EQ(stats.analytics().avg_stream_duration(), 0);
    EXPECT_EQ(stats.analytics().avg_wireless_stream_duration(), 0);
    ASSERT_EQ(stats.stream_requests_size(), 5);
    EXPECT_EQ(stats.stream_requests(4).host_description(), "host8");
}

// Before the settings application runs, hosts share scene 0 with the one
// camera the first of them opened; the last one to go takes both away.
TEST(HeadlessService, HostsShareTheCameraOfSceneZeroUntilTheLastGoes)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    ServiceProcess service(OneCamera("H1"));
    ASSERT_TRUE(service.WaitUntilServing());
    // Nothing is announced to the settings application before it takes over.
    TestPeer cameraEvents(PortName(PortKind::kCameraEvent));
    TestPeer requestEvents(PortName(PortKind::kStreamRequestEvent));
    ASSERT_TRUE(cameraEvents.WaitUntilServing(5s) && requestEvents.WaitUntilServing(5s));

    ASSERT_NO_FATAL_FAILURE(CreateServedFromSceneZero(41));
    EXPECT_TRUE(qvxtest::SceneShowsMovingFrames(0));
    EXPECT_TRUE(SimCamera("H1").live_view());

    // The second host finds the camera served and opens nothing more.
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, 42)).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(SessionsOpened("H1"), 1u);
    ASSERT_EQ(
        Send(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 41)).response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(qvxtest::SceneShowsMovingFrames(0));

    ASSERT_EQ(
        Send(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 42)).response_code(), APIResponse::SUCCESS);
    EXPECT_FALSE(FrameChannelReader().Open(0));
    EXPECT_TRUE(WaitUntil([] { return !SimCamera("H1").session_open(); }));
    EXPECT_TRUE(SavedFiles().empty());
    EXPECT_TRUE(cameraEvents.Requests().empty());
    EXPECT_TRUE(requestEvents.Requests().empty());
}

// One unreadable scene file fails the take-over's answer, not the take-over:
// the other saved scene loads, the bad file stays for the user, and the host
// that came while headless moves onto scene 0.
TEST(HeadlessService, ACorruptSaveFailsTheTakeOverAnswerButNotTheRest)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    qvxtest::LogEverything();
    APICommand scene;
    scene.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    scene.add_scenes()->set_id(2);
    qvxtest::WriteRecord(GetSceneSaveDirectory() + "/scene2", scene);
    const std::string corrupt = "\xff\xff\xff";
    std::ofstream(GetSceneSaveDirectory() + "/scene5", std::ios::binary) << corrupt;

    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    TestPeer app(PortName(PortKind::kApp, "44"));
    ASSERT_TRUE(app.WaitUntilServing(5s));
    ASSERT_NO_FATAL_FAILURE(CreateServedFromSceneZero(44));

    EXPECT_EQ(
        Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(), APIResponse::ERROR);
    EXPECT_TRUE(WaitUntil([] {
        const auto texts = qvxtest::ServiceLogTexts();
        return std::find(texts.begin(), texts.end(),
                   "APICommandManager::DisableHeadlessMode: error loading saved data")
            != texts.end();
    }));
    EXPECT_FALSE(Send(APICommand::GLOBAL_SETTINGS_GET).global_settings().headlessmodeenabled());
    ASSERT_TRUE(app.WaitForRequests(1, 10s));
    EXPECT_EQ(Received(app), std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0"});
    APICommand details = qvxtest::TypeOnly(APICommand::SCENE_GET_DETAILS);
    details.add_scenes()->set_id(2);
    EXPECT_EQ(Send(details).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(qvxtest::ReadText(GetSceneSaveDirectory() + "/scene5"), corrupt);
}

// The settings application takes over while a host's create still waits for
// the camera's first frame: the take-over waits its turn, and the user's saved
// camera and the scene showing it come through whole.
TEST(HeadlessService, TakingOverDuringAHeadlessCreateKeepsTheUsersCameras)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    APICommand cameras;
    cameras.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    qvxapi::APICamera* saved = cameras.add_cameras();
    saved->set_model_name(kModel);
    saved->set_serial_number("H2");
    saved->set_frame_width(1024);
    saved->set_frame_height(576);
    qvxtest::WriteRecord(GetCameraSaveDirectory() + "/cameras", cameras);
    APICommand scene;
    scene.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    scene.add_scenes()->set_id(2);
    qvxapi::APICamera* shown = scene.add_cameras();
    shown->set_model_name(kModel);
    shown->set_serial_number("H2");
    shown->set_connection_type(qvxapi::APICamera::USB);
    shown->mutable_frame_modifier()->set_z_order(4);
    shown->mutable_frame_modifier()->mutable_layout()->set_x1(1);
    shown->mutable_frame_modifier()->mutable_layout()->set_y1(1);
    qvxtest::WriteRecord(GetSceneSaveDirectory() + "/scene2", scene);

    // Frames come only when stepped, so the create waits for the first one.
    ServiceProcess service(OneCamera("H2", "frame_rate: 0 "));
    ASSERT_TRUE(service.WaitUntilServing());
    TestPeer app(PortName(PortKind::kApp, "43"));
    ASSERT_TRUE(app.WaitUntilServing(5s));
    APIResponse created;
    std::thread host([&] { created = Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, 43)); });
    ASSERT_TRUE(WaitUntil([] { return SimCamera("H2").live_view(); }));
    APIResponse takenOver;
    std::thread settings(
        [&] { takenOver = Send(qvxtest::TypeOnly(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING)); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(StepFrame("H2"));
    host.join();
    settings.join();
    EXPECT_EQ(created.response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(takenOver.response_code(), APIResponse::SUCCESS);

    ASSERT_TRUE(app.WaitForRequests(1, 10s));
    EXPECT_EQ(Received(app), std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0"});
    APICommand kept;
    ASSERT_TRUE(qvxtest::ParseFile(GetCameraSaveDirectory() + "/cameras", kept));
    ASSERT_EQ(kept.cameras_size(), 1);
    EXPECT_EQ(kept.cameras(0).serial_number(), "H2");
    APICommand details = qvxtest::TypeOnly(APICommand::SCENE_GET_DETAILS);
    details.add_scenes()->set_id(2);
    const APIResponse detailed = Send(details);
    ASSERT_EQ(detailed.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(detailed.cameras_size(), 1);
    EXPECT_EQ(detailed.cameras(0).serial_number(), "H2");
    const APIResponse held = Send(APICommand::CAMERA_GET_ACTIVE_LIST);
    ASSERT_EQ(held.cameras_size(), 1);
    EXPECT_EQ(held.cameras(0).serial_number(), "H2");
    // The host's camera comes back into the new scene 0.
    details.mutable_scenes(0)->set_id(0);
    EXPECT_TRUE(WaitUntil([&] {
        const APIResponse sceneZero = Send(details);
        return sceneZero.cameras_size() == 1 && sceneZero.cameras(0).serial_number() == "H2";
    }));
}

// Leaving headless mode with 64 saved cameras that are not connected once
// cost each of them a decode of the no-device picture every second and, at the
// largest saved size, a zero frame and up to ten fitted pictures of 64 MiB:
// gigabytes. Now they all show the one decode, their saved sizes one block of
// zeros and the fitted picture one copy per size, and the port still answers.
TEST(HeadlessService, SixtyFourSavedCamerasShareTheirPictures)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    qvxtest::LogEverything();
    const struct {
        const char* what;
        int32_t width, height;
        bool inScenes;
    } cases[] = {
        {"the largest saved size, in no scene", 4096, 4096, false},
        {"a live-view size, shown by two scenes", 1024, 576, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvxtest::SaveDisconnectedCameras(kModel, 64, c.width, c.height, c.inScenes);
        ServiceProcess service;
        ASSERT_TRUE(service.WaitUntilServing());
        const std::optional<int64_t> before = service.PeakResidentMiB();
        ASSERT_TRUE(before);
        ASSERT_TRUE(qvxtest::LeaveHeadlessMode());
        const std::optional<int64_t> after = service.PeakResidentMiB();
        ASSERT_TRUE(after);
        if (qvxtest::kMemoryFiguresAreTrue) {
            EXPECT_LT(*after - *before, 256) << *before << " MiB at most before, " << *after << " MiB after";
        }
        EXPECT_EQ(Send(APICommand::GLOBAL_SETTINGS_GET).response_code(), APIResponse::SUCCESS);
    }
    unsetenv("QVX_SYSTEM_ROOT");
}
