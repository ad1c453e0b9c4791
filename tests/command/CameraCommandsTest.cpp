// The camera and capture-device commands and the camera reactions, in-process
// on the simulated SDK and capture layer, called the way the command port
// calls them while the event thread reacts to cameras coming and going.
#include "camera/CameraEvent.h"
#include "command/APICommandManager.h"
#include "core/Event.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "core/SaveFolders.h"
#include "platform/capturesim/SimCaptureControl.h"
#include "platform/kpxkit/SimControl.h"
#include "protobuf/MessageBytes.h"
#include "scene/FrameSourceModifier.h"
#include "scene/Scene.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/command/CommandCalls.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogTail.h"
#include "tests/support/RunningHelpers.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

using capturesim::SimCaptureControl;
using kpxsim::SimControl;
using qvxapi::APICamera;
using qvxapi::APICameraSetting;
using qvxapi::APICommand;
using qvxapi::APIResponse;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModel = "Movrin Zarn R8";

class CameraCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
        GlobalSettings::SetLogLevel(4, false);
        // Camera events that nobody serves are not waited for.
        Event::SetRetrySleep([](int32_t) {});
        ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    }

    void TearDown() override
    {
        manager.reset();
        SimControl::Reset();
        SimCaptureControl::Reset();
        KpxTerminateSDK();
        unsetenv("QVX_SYSTEM_ROOT");
        Event::SetRetrySleep({});
    }

    // Out of headless mode, with scene 0 composing, once the hand-over has
    // looked for the USB and the Wi-Fi cameras: a camera plugged from then on
    // meets its own reaction alone.
    void StartManager(const Proxy::Timing& proxyTiming = {})
    {
        manager = std::make_unique<APICommandManager>(cameratest::FastTiming(), proxyTiming);
        ASSERT_EQ(Call(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(),
            APIResponse::SUCCESS);
        ASSERT_TRUE(
            cameratest::WaitUntil([&] { return Logged("CameraEvent::Send: camera pairing detected"); }));
        log.NewTexts();
    }

    static void Plug(const std::string& serial)
    {
        kpxsim::Camera camera = SimControl::UsbCamera(kModel, serial);
        camera.set_frame_width(64);
        camera.set_frame_height(48);
        ASSERT_TRUE(SimControl::Plug(camera));
    }

    APIResponse Call(const APICommand& command) { return qvxtest::Call(*manager, command); }
    APIResponse Call(APICommand::CommandType type)
    {
        APICommand command;
        command.set_command_type(type);
        return Call(command);
    }
    // A command naming one camera (or capture device) by model and serial number.
    APIResponse Call(APICommand::CommandType type, const std::string& model, const std::string& serial)
    {
        return Call(Naming(type, model, serial));
    }
    static APICommand Naming(
        APICommand::CommandType type, const std::string& model, const std::string& serial)
    {
        APICommand command;
        command.set_command_type(type);
        command.add_cameras()->set_model_name(model);
        command.mutable_cameras(0)->set_serial_number(serial);
        return command;
    }

    Camera* Held(const std::string& serial) { return manager->GetCameraManager().GetCamera(kModel, serial); }
    bool Streams(const std::string& serial)
    {
        return cameratest::WaitUntil([&] {
            Camera* camera = Held(serial);
            return camera != nullptr && camera->GetStatus() == CameraStatus::Streaming;
        });
    }
    bool Logged(const std::string& text)
    {
        const auto texts = log.NewTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // The source in scene 0's slot 31, or null.
    IFrameSource* DefaultSceneCamera()
    {
        Scene* scene = manager->GetSceneManager().GetScene(0);
        IFrameSource* source = nullptr;
        // Read the way another thread than the edits may read a scene.
        if (scene != nullptr)
            scene->VisitSources([&source](uint32_t z, FrameSourceModifier& slot) {
                if (z == 31)
                    source = slot.GetSource();
            });
        return source;
    }

    std::unique_ptr<APICommandManager> manager;
    qvxtest::LogTail log;
};

} // namespace

// Held maker cameras are opened, started and stopped by the reactions alone;
// a camera that is not held is opened by command, and the others are not found.
TEST_F(CameraCommandsTest, CommandsLeaveHeldCamerasToTheReactions)
{
    // The hand-over opens what is plugged; once let go it is present but not held.
    Plug("U1");
    StartManager();
    ASSERT_EQ(Call(APICommand::CAMERA_DESTROY_ALL).response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(Held("U1"), nullptr);
    log.NewTexts();
    struct Case {
        APICommand::CommandType type;
        const char* notFound;
        const char* discovered;
    };
    const Case cases[] = {
        {APICommand::CAMERA_CLOSE_SESSION, "CloseCameraSession: unable to find camera",
            "CloseCameraSession: camera already discovered"},
        {APICommand::CAMERA_START_STREAM, "StartCameraStream: unable to find camera",
            "StartCameraStream: camera already discovered"},
        {APICommand::CAMERA_STOP_STREAM, "StopCameraStream: unable to find camera",
            "StopCameraStream: camera already discovered"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Call(c.type, kModel, "U1").response_code(), APIResponse::ERROR) << c.notFound;
        EXPECT_TRUE(Logged(c.notFound));
    }
    ASSERT_EQ(Call(APICommand::CAMERA_OPEN_SESSION, kModel, "U1").response_code(), APIResponse::SUCCESS);
    Camera* camera = Held("U1");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::SessionOpen);
    EXPECT_EQ(Call(APICommand::CAMERA_OPEN_SESSION, kModel, "U1").response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(Logged("OpenCameraSession: camera already discovered"));
    for (const Case& c : cases) {
        EXPECT_EQ(Call(c.type, kModel, "U1").response_code(), APIResponse::SUCCESS) << c.discovered;
        EXPECT_TRUE(Logged(c.discovered));
    }
    // Nothing changed: the session is still open and nothing streams.
    EXPECT_EQ(Held("U1"), camera);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::SessionOpen);
    EXPECT_EQ(Call(APICommand::CAMERA_OPEN_SESSION, kModel, "NONE").response_code(), APIResponse::ERROR);
    EXPECT_TRUE(Logged("OpenCameraSession: unable to open camera session"));
}

// The lists: held cameras first, then held devices, then devices present but
// not held; the product's own virtual camera never.
TEST_F(CameraCommandsTest, ListsNameHeldCamerasAndDevicesOnce)
{
    StartManager();
    Plug("L1");
    ASSERT_TRUE(cameratest::WaitUntil([&] { return Streams("L1") && Held("L1")->GetFormat().width > 0; }));
    // A device's id is its name.
    const std::string held = "Desk";
    const std::string spare = "Spare";
    for (const char* name : {"Desk", "Spare", "Tavimo", "Tavimo Velor"})
        ASSERT_FALSE(SimCaptureControl::Plug(SimCaptureControl::MakeDevice(name)).empty());
    ASSERT_EQ(Call(APICommand::CAMERA_OPEN_SESSION, held, held).response_code(), APIResponse::SUCCESS);

    const APIResponse active = Call(APICommand::CAMERA_GET_ACTIVE_LIST);
    ASSERT_EQ(active.cameras_size(), 2);
    EXPECT_EQ(active.cameras(0).serial_number(), "L1");
    EXPECT_EQ(active.cameras(0).connection_type(), APICamera::USB);
    EXPECT_EQ(active.cameras(0).frame_width(), Held("L1")->GetFormat().width);
    EXPECT_TRUE(active.cameras(0).has_enable_gaze_correction());
    EXPECT_EQ(active.cameras(1).model_name(), held);
    EXPECT_EQ(active.cameras(1).connection_type(), APICamera::CAPTURE_DEVICE);
    EXPECT_FALSE(active.cameras(1).camera_settings_available());

    const APIResponse available = Call(APICommand::CAMERA_GET_AVAILABLE_LIST);
    ASSERT_EQ(available.cameras_size(), 3);
    EXPECT_EQ(available.cameras(1).model_name(), held);
    EXPECT_EQ(available.cameras(2).model_name(), spare);
    EXPECT_EQ(available.cameras(2).serial_number(), spare);

    EXPECT_EQ(Call(APICommand::CAMERA_OPEN_SESSION, "Tavimo", "Tavimo").response_code(), APIResponse::ERROR);
    EXPECT_TRUE(Logged("OpenCameraSession: unable to open capture device session"));
}

// A capture device is opened, started and stopped by command; closing it or
// ending its preview deletes it unless a scene shows it.
TEST_F(CameraCommandsTest, CaptureDevicesFollowTheirCommands)
{
    StartManager();
    // A device's id is its name.
    ASSERT_FALSE(SimCaptureControl::Plug(SimCaptureControl::MakeDevice("desk")).empty());
    const auto held = [&] { return Call(APICommand::CAMERA_GET_ACTIVE_LIST).cameras_size() == 1; };
    EXPECT_EQ(Call(APICommand::CAMERA_START_STREAM, "desk", "desk").response_code(), APIResponse::ERROR);
    EXPECT_TRUE(Logged("StartCameraStream: unable to find capture device"));
    ASSERT_EQ(Call(APICommand::CAMERA_OPEN_SESSION, "desk", "desk").response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(Call(APICommand::CAMERA_START_STREAM, "desk", "desk").response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(Call(APICommand::CAMERA_STOP_STREAM, "desk", "desk").response_code(), APIResponse::SUCCESS);

    // A start that does not stream says so.
    SimCaptureControl::SetAccess(CaptureAuthorization::Denied);
    EXPECT_EQ(Call(APICommand::CAMERA_CLOSE_ALL_SESSIONS).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(Call(APICommand::CAMERA_START_STREAM, "desk", "desk").response_code(), APIResponse::ERROR);
    EXPECT_TRUE(Logged("StartCameraStream: unable to start capture device stream"));
    SimCaptureControl::SetAccess(CaptureAuthorization::Authorized);
    ASSERT_EQ(Call(APICommand::CAMERA_START_STREAM, "desk", "desk").response_code(), APIResponse::SUCCESS);

    // Shown by a scene it stays, and the close says it did not close.
    Scene* scene = manager->GetSceneManager().GetScene(0);
    ASSERT_NE(scene, nullptr);
    qvxapi::APIFrameModifier placement;
    placement.set_z_order(3);
    manager->AddCaptureDeviceToScene(scene, "desk", placement);
    ASSERT_NE(scene->GetLayout(3), nullptr);
    EXPECT_EQ(Call(APICommand::CAMERA_CLOSE_SESSION, "desk", "desk").response_code(), APIResponse::ERROR);
    EXPECT_EQ(Call(APICommand::CAMERA_STOP_PREVIEW, "desk", "desk").response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(held());

    scene->RemoveSource(3);
    EXPECT_EQ(Call(APICommand::CAMERA_STOP_PREVIEW, "desk", "desk").response_code(), APIResponse::SUCCESS);
    EXPECT_FALSE(held());
    EXPECT_EQ(Call(APICommand::CAMERA_CLOSE_SESSION, "desk", "desk").response_code(), APIResponse::ERROR);
    EXPECT_TRUE(Logged("CloseCameraSession: unable to find capture device"));
    ASSERT_EQ(Call(APICommand::CAMERA_OPEN_SESSION, "desk", "desk").response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(Call(APICommand::CAMERA_CLOSE_SESSION, "desk", "desk").response_code(), APIResponse::SUCCESS);
    EXPECT_FALSE(held());
}

// What a capture device cannot do is refused with its own warning.
TEST_F(CameraCommandsTest, CameraOnlyCommandsRefuseCaptureDevices)
{
    StartManager();
    const std::pair<APICommand::CommandType, const char*> cases[] = {
        {APICommand::CAMERA_START_RECORDING,
            "StartCameraRecording: camera recording not supported with capture devices"},
        {APICommand::CAMERA_STOP_RECORDING,
            "StopCameraRecording: camera recording not supported with capture devices"},
        {APICommand::CAMERA_PUSH_TO_FOCUS, "PushToFocus: push to focus not supported with capture devices"},
        {APICommand::CAMERA_SYNC_TIME, "SyncTime: sync time not supported with capture devices"},
        {APICommand::CAMERA_GET_SETTINGS,
            "GetCameraSettings: camera settings not supported with capture devices"},
    };
    for (const auto& [type, text] : cases) {
        EXPECT_EQ(Call(type, "desk", "desk").response_code(), APIResponse::ERROR) << text;
        EXPECT_TRUE(Logged(text));
    }
    APICommand set = Naming(APICommand::CAMERA_SET_SETTINGS, "desk", "desk");
    set.mutable_cameras(0)->add_camera_settings()->set_type(APICameraSetting::ISO);
    EXPECT_EQ(Call(set).response_code(), APIResponse::ERROR);
    EXPECT_TRUE(Logged("SetCameraSettings: camera settings not supported with capture devices"));
}

// Settings come in type order, eight of them; a change takes the values the
// camera lists, logs the others, and is saved.
TEST_F(CameraCommandsTest, SettingsAreReadChangedAndSaved)
{
    StartManager();
    Plug("S1");
    ASSERT_TRUE(Streams("S1"));
    const APIResponse got = Call(APICommand::CAMERA_GET_SETTINGS, kModel, "S1");
    ASSERT_EQ(got.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(got.cameras_size(), 1);
    ASSERT_EQ(got.cameras(0).camera_settings_size(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(got.cameras(0).camera_settings(i).type(), i + 1);
    const APICameraSetting& iso = got.cameras(0).camera_settings(APICameraSetting::ISO - 1);
    ASSERT_TRUE(iso.available());
    ASSERT_GE(iso.valid_values_size(), 2);
    EXPECT_EQ(iso.valid_values_size(), iso.valid_value_descriptions_size());

    APICommand set = Naming(APICommand::CAMERA_SET_SETTINGS, kModel, "S1");
    // Types outside 1 to 8 pick no setting and are skipped without a line.
    for (int type : {0, 9, -1}) {
        APICameraSetting& unknown = *set.mutable_cameras(0)->add_camera_settings();
        unknown.set_type(static_cast<APICameraSetting::Type>(type));
        unknown.set_current_value(1);
    }
    APICameraSetting& good = *set.mutable_cameras(0)->add_camera_settings();
    good.set_type(APICameraSetting::ISO);
    good.set_current_value(iso.valid_values(1));
    APICameraSetting& refused = *set.mutable_cameras(0)->add_camera_settings();
    refused.set_type(APICameraSetting::AV);
    refused.set_current_value(0x7777);
    log.NewTexts();
    EXPECT_EQ(Call(set).response_code(), APIResponse::SUCCESS);
    std::vector<std::string> errors;
    for (const qvxtest::LogLine& line : log.NewLines()) {
        // The event thread may fail to reach the event port nobody serves here at any time.
        if (line.level == "error" && !line.text.starts_with("CameraEvent::Send:"))
            errors.push_back(line.text);
    }
    EXPECT_EQ(errors, std::vector<std::string>{"SetCameraSettings: error setting av"});
    const auto written = SimControl::Journal("KpxSetPropertyData", "S1");
    EXPECT_TRUE(std::any_of(written.begin(), written.end(), [&](const kpxsim::JournalEntry& entry) {
        return entry.id() == kKpxPropID_ISOSpeed && entry.value() == iso.valid_values(1);
    }));
    APICommand saved;
    const std::string bytes = qvxtest::ReadText(GetCameraSaveDirectory() + "/cameras");
    ASSERT_TRUE(ParseMessage(saved, bytes.data(), bytes.size()));
    ASSERT_EQ(saved.cameras_size(), 1);
    EXPECT_GT(saved.cameras(0).camera_settings_size(), 0);

    // Without settings: one line, and nothing done.
    log.NewTexts();
    EXPECT_EQ(Call(APICommand::CAMERA_SET_SETTINGS, kModel, "S1").response_code(),
        APIResponse::ERROR_INVALID_COMMAND);
    const auto texts = log.NewTexts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                  [](const std::string& text) { return text.find("Validate") == 0; }),
        1);
}

// Every failed camera step lets go of the busy state that pauses live view.
TEST_F(CameraCommandsTest, FailedCameraStepsLeaveLiveViewRunning)
{
    StartManager();
    Plug("B1");
    ASSERT_TRUE(Streams("B1"));
    struct Case {
        APICommand::CommandType type;
        const char* call;
        const char* logged;
    };
    const Case cases[] = {
        {APICommand::CAMERA_GET_SETTINGS, "KpxGetPropertyDesc",
            "GetCameraSettings: unable to load camera settings"},
        {APICommand::CAMERA_SET_SETTINGS, "KpxGetPropertyDesc",
            "SetCameraSettings: unable to load camera settings"},
        {APICommand::CAMERA_SET_SETTINGS, "KpxSetPropertyData",
            "SetCameraSettings: unable to apply camera settings"},
        {APICommand::CAMERA_START_RECORDING, "KpxSetPropertyData",
            "StartCameraRecording: unable to start recording"},
        {APICommand::CAMERA_PUSH_TO_FOCUS, "KpxSendCommand", "PushToFocus: unable to push to focus"},
        {APICommand::CAMERA_SYNC_TIME, "KpxSetPropertyData", "SyncTime: unable to sync camera time"},
    };
    for (const Case& c : cases) {
        APICommand command = Naming(c.type, kModel, "B1");
        APICameraSetting& setting = *command.mutable_cameras(0)->add_camera_settings();
        setting.set_type(APICameraSetting::ISO);
        // A code that leaves the camera streaming, so each case starts alike.
        ASSERT_TRUE(SimControl::FailCall(c.call, KPX_ERR_OBJECT_NOTREADY, 0, "B1"));
        EXPECT_EQ(Call(command).response_code(), APIResponse::ERROR) << c.logged;
        SimControl::ClearFailures();
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
        EXPECT_FALSE(manager->GetCameraManager().IsBusy()) << c.logged;
        EXPECT_TRUE(Streams("B1")) << c.logged;
    }
}

// Gaze correction and background blur switch where a camera or device has
// them, go off when the command leaves the flag out, and are refused with
// their own warnings elsewhere; nothing is saved.
TEST_F(CameraCommandsTest, GazeCorrectionAndBlurSwitchWhereAvailable)
{
    StartManager();
    // A device's id is its name.
    for (const char* name : {"plain", "able"})
        ASSERT_FALSE(SimCaptureControl::Plug(SimCaptureControl::MakeDevice(name)).empty());
    // Made before the features are available: they never have them.
    Plug("N1");
    ASSERT_TRUE(Streams("N1"));
    ASSERT_EQ(Call(APICommand::CAMERA_OPEN_SESSION, "plain", "plain").response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(
        Call(APICommand::TEST_ENABLE_GAZE_CORRECTION_AVAILABILITY).response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(
        Call(APICommand::TEST_ENABLE_BACKGROUND_BLUR_AVAILABILITY).response_code(), APIResponse::SUCCESS);
    Plug("A1");
    ASSERT_TRUE(Streams("A1"));
    ASSERT_EQ(Call(APICommand::CAMERA_OPEN_SESSION, "able", "able").response_code(), APIResponse::SUCCESS);
    const std::string camerasFile = GetCameraSaveDirectory() + "/cameras";
    const std::string devicesFile = GetDeviceSaveDirectory() + "/devices";
    const std::string camerasBefore = qvxtest::ReadText(camerasFile);
    const std::string devicesBefore = qvxtest::ReadText(devicesFile);

    constexpr auto kGaze = APICommand::CAMERA_ENABLE_GAZE_CORRECTION;
    constexpr auto kBlur = APICommand::CAMERA_ENABLE_BACKGROUND_BLUR;
    const auto toggle = [](APICommand::CommandType type, const std::string& model, const std::string& serial,
                            std::optional<bool> on) {
        APICommand command = Naming(type, model, serial);
        if (on && type == kGaze)
            command.mutable_cameras(0)->set_enable_gaze_correction(*on);
        if (on && type == kBlur)
            command.mutable_cameras(0)->set_enable_background_blur(*on);
        return command;
    };
    struct Case {
        APICommand command;
        APIResponse::ResponseCode code;
        const char* logged;
    };
    const Case cases[] = {
        {toggle(kGaze, kModel, "A1", true), APIResponse::SUCCESS, "EnableGazeCorrection: enabled"},
        {toggle(kBlur, kModel, "A1", true), APIResponse::SUCCESS, "EnableBackgroundBlur: enabled"},
        {toggle(kGaze, "able", "able", true), APIResponse::SUCCESS, "EnableGazeCorrection: enabled"},
        {toggle(kBlur, "able", "able", true), APIResponse::SUCCESS, "EnableBackgroundBlur: enabled"},
        {toggle(kGaze, kModel, "A1", std::nullopt), APIResponse::SUCCESS, "EnableGazeCorrection: disabled"},
        {toggle(kBlur, "able", "able", std::nullopt), APIResponse::SUCCESS, "EnableBackgroundBlur: disabled"},
        {toggle(kGaze, kModel, "N1", true), APIResponse::ERROR,
            "EnableGazeCorrection: gaze correction unavailable for this camera"},
        {toggle(kBlur, "plain", "plain", true), APIResponse::ERROR,
            "EnableBackgroundBlur: background blur unavailable for this capture device"},
        {toggle(kGaze, "plain", "plain", true), APIResponse::ERROR,
            "EnableGazeCorrection: gaze correction unavailable for this capture device"},
        {toggle(kBlur, kModel, "N1", true), APIResponse::ERROR,
            "EnableBackgroundBlur: background blur unavailable for this camera"},
        {toggle(kGaze, kModel, "NONE", true), APIResponse::ERROR,
            "EnableGazeCorrection: unable to find camera"},
        {toggle(kBlur, "gone", "gone", true), APIResponse::ERROR,
            "EnableBackgroundBlur: unable to find capture device"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Call(c.command).response_code(), c.code) << c.logged;
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }

    // Gaze, blur by id, as the active list reports them.
    std::map<std::string, std::pair<bool, bool>> flags;
    const APIResponse active = Call(APICommand::CAMERA_GET_ACTIVE_LIST);
    for (const APICamera& listed : active.cameras())
        flags[listed.serial_number()] = {listed.enable_gaze_correction(), listed.enable_background_blur()};
    using Flags = std::map<std::string, std::pair<bool, bool>>;
    EXPECT_EQ(flags,
        (Flags{{"N1", {false, false}}, {"A1", {false, true}}, {"plain", {false, false}},
            {"able", {true, false}}}));
    EXPECT_EQ(qvxtest::ReadText(camerasFile), camerasBefore);
    EXPECT_EQ(qvxtest::ReadText(devicesFile), devicesBefore);
}

// A camera's first frame places it in scene 0's slot 31 when scene 0 has no
// camera yet; when it goes it leaves that slot, and another camera's going
// leaves scene 0 alone. The settings application hears of both.
TEST_F(CameraCommandsTest, TheDefaultSceneFollowsCamerasAsTheyComeAndGo)
{
    TestPeer events(PortName(PortKind::kCameraEvent));
    ASSERT_TRUE(events.WaitUntilServing(5s));
    StartManager();
    Plug("D1");
    ASSERT_TRUE(cameratest::WaitUntil([&] { return DefaultSceneCamera() != nullptr; }));
    EXPECT_EQ(DefaultSceneCamera(), Held("D1"));
    Plug("D2");
    ASSERT_TRUE(Streams("D2"));
    ASSERT_TRUE(events.WaitForRequests(4, 10s));
    ASSERT_TRUE(SimControl::Unplug("D2"));
    ASSERT_TRUE(cameratest::WaitUntil(
        [&] { return Logged("APICommandManager::RemoveCameraFromDefaultScene: camera doesn't match"); }));
    EXPECT_EQ(DefaultSceneCamera(), Held("D1"));
    ASSERT_TRUE(SimControl::Unplug("D1"));
    ASSERT_TRUE(cameratest::WaitUntil([&] { return DefaultSceneCamera() == nullptr; }));
    ASSERT_TRUE(events.WaitForRequests(6, 10s));

    std::vector<std::pair<std::string, bool>> connected;
    std::vector<std::pair<std::string, bool>> gone;
    for (const APICommand& command : events.Commands()) {
        const APICamera& camera = command.cameras(0);
        if (camera.event() == APICamera::CONNECTED)
            connected.emplace_back(camera.serial_number(), camera.default_scene_event());
        if (camera.event() == APICamera::DISCONNECTED)
            gone.emplace_back(camera.serial_number(), camera.default_scene_event());
    }
    using Seen = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(connected, (Seen{{"D1", true}, {"D2", false}}));
    EXPECT_EQ(gone, (Seen{{"D2", false}, {"D1", true}}));
}

// A camera event made before the service stopped its work finds nothing to do.
TEST_F(CameraCommandsTest, EventsFromBeforeAStopDoNothing)
{
    StartManager();
    ICameraEvents* events = manager->GetCameraManager().Events();
    auto stale = std::make_unique<CameraEvent>(events, CameraEventType::CameraConnected);
    // Leaving headless mode again stops everything first.
    ASSERT_EQ(
        Call(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(), APIResponse::SUCCESS);
    // Not seen by the SDK's camera-added handler, so only an event opens it.
    KpxSetCameraAddedHandler(nullptr, nullptr);
    Plug("G1");
    stale->Send();
    EXPECT_EQ(Held("G1"), nullptr);
    CameraEvent(events, CameraEventType::CameraConnected).Send();
    EXPECT_NE(Held("G1"), nullptr);
}

// A Wi-Fi camera's open through the command port waits for its helper off the
// command thread, and the port answers meanwhile. One that a stop overtook
// (the saves cleared while its helper started) holds no camera once the
// helper has opened the session, and lets the helper go.
TEST_F(CameraCommandsTest, AWifiOpenOvertakenByAStopHoldsNoCamera)
{
    // A helper slow to start on a loaded machine still tells its pid in time.
    Proxy::Timing proxyTiming;
    proxyTiming.pidTimeout = 30s;
    StartManager(proxyTiming);
    ASSERT_TRUE(cameratest::WaitUntil([] { return qvxtest::RunningProxyHelpers().empty(); }));
    manager->Start();
    qvxtest::UseProxyScenario("start_delay_ms: 1000");
    APIResponse opened;
    std::thread opening([&] {
        SendPeerCommand(PortName(PortKind::kCommand),
            Naming(APICommand::CAMERA_OPEN_SESSION, "Movrin Zarn W1 (WiFi)", "WIFI0001"), &opened);
    });
    const bool started = cameratest::WaitUntil([] { return !qvxtest::RunningProxyHelpers().empty(); });
    APICommand clear;
    clear.set_command_type(APICommand::SERVICE_CLEAR_SAVES);
    APIResponse cleared;
    SendPeerCommand(PortName(PortKind::kCommand), clear, &cleared);
    opening.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(cleared.response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(opened.response_code(), APIResponse::ERROR);
    EXPECT_EQ(Call(APICommand::CAMERA_GET_ACTIVE_LIST).cameras_size(), 0);
    const std::vector<std::string> texts = log.NewTexts();
    const auto logged
        = [&](const char* text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    EXPECT_TRUE(logged("ProxyManager::CreateProxy: proxy 1 created"));
    EXPECT_FALSE(logged("Proxy::SendCommand: error sending command")) << "the helper took the open";
    EXPECT_TRUE(logged("OpenCameraSession: unable to open camera session"));
    EXPECT_TRUE(cameratest::WaitUntil([] { return qvxtest::RunningProxyHelpers().empty(); }));
}

// The pairing service's events go on to the settings application and start
// the Wi-Fi reactions; an event without a camera or of another kind does not.
TEST_F(CameraCommandsTest, PairingEventsAreForwardedOnce)
{
    TestPeer events(PortName(PortKind::kCameraEvent));
    ASSERT_TRUE(events.WaitUntilServing(5s));
    StartManager();
    APICommand none;
    none.set_command_type(APICommand::CAMERA_EVENT);
    EXPECT_EQ(Call(none).response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(Logged("APICommandManager::HandlePairingEvent: no pairing info provided"));
    APICommand other = none;
    other.add_cameras()->set_event(APICamera::CONNECTED);
    EXPECT_EQ(Call(other).response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(Logged("APICommandManager::HandlePairingEvent: unrecognized camera event"));
    EXPECT_TRUE(events.Requests().empty());

    APICommand paired = none;
    APICamera& camera = *paired.add_cameras();
    camera.set_event(APICamera::PAIRING_DISCONNECT);
    camera.set_model_name("Movrin Zarn W1");
    camera.set_mac_address("00:11");
    camera.set_ip_address("10.0.0.9");
    camera.set_serial_number("not forwarded");
    EXPECT_EQ(Call(paired).response_code(), APIResponse::SUCCESS);
    const std::vector<APICommand> sent = events.Commands();
    ASSERT_EQ(sent.size(), 1u);
    const APICamera& forwarded = sent[0].cameras(0);
    EXPECT_EQ(forwarded.event(), APICamera::PAIRING_DISCONNECT);
    EXPECT_EQ(forwarded.mac_address(), "00:11");
    EXPECT_FALSE(forwarded.has_serial_number());
    EXPECT_TRUE(Logged("APICommandManager::HandlePairingEvent: 00:11 10.0.0.9"));
    // Nobody serves the pairing port here.
    EXPECT_TRUE(cameratest::WaitUntil(
        [&] { return Logged("HandleWifiCameraDisconnected: error shutting down pairing service"); }));
}

// A corrupt cameras file fails the load after every camera and device went;
// the devices file is not read then.
TEST_F(CameraCommandsTest, ACorruptCamerasFileFailsTheLoad)
{
    StartManager();
    Plug("F1");
    ASSERT_TRUE(Streams("F1"));
    ASSERT_EQ(Call(APICommand::CAMERA_SAVE).response_code(), APIResponse::SUCCESS);
    std::ofstream(GetCameraSaveDirectory() + "/cameras", std::ios::trunc) << "\xff\xff\xff";
    EXPECT_EQ(Call(APICommand::CAMERA_LOAD).response_code(), APIResponse::ERROR);
    EXPECT_EQ(Call(APICommand::CAMERA_GET_ACTIVE_LIST).cameras_size(), 0);
    const auto texts = log.NewTexts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                  [](const std::string& text) { return text.find("LoadDevices") != std::string::npos; }),
        0);
}

// Cameras come and go on the event thread while commands remove and load them
// and read scene 0: nothing is used after it was deleted, every command is answered.
TEST_F(CameraCommandsTest, ReactionsAndCommandsShareCamerasSafely)
{
    StartManager();
    ASSERT_EQ(Call(APICommand::CAMERA_SAVE).response_code(), APIResponse::SUCCESS);
    std::atomic<bool> done{false};
    std::thread plugger([&] {
        for (int round = 0; !done; ++round) {
            Plug("P" + std::to_string(round % 3));
            std::this_thread::sleep_for(5ms);
            SimControl::Unplug("P" + std::to_string(round % 3));
        }
    });
    APICommand details;
    details.set_command_type(APICommand::SCENE_GET_DETAILS);
    details.add_scenes()->set_id(0);
    const APICommand commands[] = {Naming(APICommand::CAMERA_DESTROY_ALL, kModel, "P0"),
        Naming(APICommand::CAMERA_LOAD, kModel, "P0"), details,
        Naming(APICommand::CAMERA_GET_ACTIVE_LIST, kModel, "P0")};
    const auto end = std::chrono::steady_clock::now() + 2s;
    int answered = 0;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const APIResponse response = Call(commands[i % 4]);
        answered += response.response_code() == APIResponse::SUCCESS ? 1 : 0;
        ASSERT_NE(response.response_code(), APIResponse::RESPONSE_CODE_UNSPECIFIED);
        if (i % 4 >= 2) {
            EXPECT_EQ(response.response_code(), APIResponse::SUCCESS);
        }
    }
    done = true;
    plugger.join();
    EXPECT_GT(answered, 0);
}
