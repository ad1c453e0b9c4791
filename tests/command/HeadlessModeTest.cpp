// Headless mode as the plug-ins and the settings application meet it: hosts
// served from the default scene before the settings application runs, and the
// hand-over that loads the saved data and moves the hosts onto scene 0.
#include "camera/CameraEvent.h"
#include "command/APICommandManager.h"
#include "core/AtomicFile.h"
#include "core/Event.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "core/SaveFolders.h"
#include "platform/PortTransport.h"
#include "platform/kpxkit/SimControl.h"
#include "protobuf/MessageBytes.h"
#include "scene/FrameSourceModifier.h"
#include "scene/Scene.h"
#include "scene/Streamer.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/command/CommandCalls.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogTail.h"
#include "tests/support/PeerCommands.h"
#include "tests/support/ReceivedCommands.h"
#include "tests/support/TestEnvironment.h"
#include "tools/FrameChannelReader.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using kpxsim::SimControl;
using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxapi::APIResponse;
using qvxtest::HostCommand;
using qvxtest::Received;
using qvxtest::TypeOnly;

namespace {

void WriteRecord(const std::string& path, const APICommand& record)
{
    const std::vector<uint8_t> bytes = SerializeMessage(record);
    ASSERT_TRUE(WriteFileAtomically(path, bytes.data(), bytes.size()));
}

// A saved scene without sources.
void SaveScene(int32_t id, const std::string& name)
{
    APICommand record;
    record.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    auto* scene = record.add_scenes();
    scene->set_id(id);
    scene->set_name(name);
    WriteRecord(GetSceneSaveDirectory() + "/scene" + std::to_string(id), record);
}

// The saved cameras or devices file with one source that no scene shows.
void SaveSource(const std::string& path, const std::string& model, const std::string& serial)
{
    APICommand record;
    record.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    APICamera* source = record.add_cameras();
    source->set_model_name(model);
    source->set_serial_number(serial);
    source->set_frame_width(640);
    source->set_frame_height(480);
    WriteRecord(path, record);
}

void SaveDevice(const std::string& id)
{
    SaveSource(GetDeviceSaveDirectory() + "/devices", id, id);
}

bool ChannelOpens(int32_t sceneId)
{
    FrameChannelReader reader;
    return reader.Open(sceneId);
}

bool Logged(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class HeadlessModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GlobalSettings::SetLogLevel(4, false);
        GlobalSettings::SetHeadlessMode(true);
        Streamer::SetNoticeLimit(Streamer::kDefaultNoticeLimit);
    }

    APIResponse Call(const APICommand& command) { return qvxtest::Call(*manager, command); }
    APIResponse::ResponseCode Code(const APICommand& command) { return Call(command).response_code(); }

    std::unique_ptr<APICommandManager> manager = std::make_unique<APICommandManager>();
    qvxtest::LogTail log;
};

} // namespace

TEST_F(HeadlessModeTest, HostsShareTheDefaultSceneUntilTheLastGoes)
{
    const APIResponse first = Call(HostCommand(APICommand::STREAM_REQUEST_CREATE, 1));
    ASSERT_EQ(first.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(first.scenes_size(), 1);
    EXPECT_EQ(first.scenes(0).id(), 0);
    FrameChannelReader reader;
    ASSERT_TRUE(reader.Open(0));
    EXPECT_EQ(reader.Width(), GlobalSettings::GetHeadlessStreamWidth());
    EXPECT_EQ(reader.Height(), GlobalSettings::GetHeadlessStreamHeight());
    std::vector<uint8_t> pixels;
    for (int look = 0; look < 500 && !reader.Read(&pixels, true); ++look)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(pixels.empty()) << "scene 0 composes without anyone attached";

    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 2)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 1)), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelOpens(0));
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 2)), APIResponse::SUCCESS);
    EXPECT_FALSE(ChannelOpens(0));

    // The next host builds it again; nothing of it was written.
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 3)), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelOpens(0));
    EXPECT_TRUE(std::filesystem::is_empty(GetSceneSaveDirectory()));
}

TEST_F(HeadlessModeTest, TheHandOverLoadsTheSavesAndStartsEveryHost)
{
    SaveScene(3, "Interview");
    SaveDevice("Unused");
    SaveSource(GetCameraSaveDirectory() + "/cameras", "Movrin Zarn R8", "Spare");
    TestPeer app(PortName(PortKind::kApp, "7"));
    ASSERT_TRUE(app.WaitUntilServing(5s));
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 7)), APIResponse::SUCCESS);

    log.NewTexts();
    ASSERT_EQ(Code(TypeOnly(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING)), APIResponse::SUCCESS);
    EXPECT_FALSE(GlobalSettings::IsHeadlessMode());
    ASSERT_TRUE(app.WaitForRequests(1, 5s));
    EXPECT_EQ(Received(app), std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0"});
    EXPECT_EQ(Call(HostCommand(APICommand::STREAM_REQUEST_GET_ACTIVE_LIST, 7)).stream_requests_size(), 1);
    EXPECT_TRUE(ChannelOpens(3));
    // The stream started by the hand-over is counted like any other.
    EXPECT_EQ(Call(TypeOnly(APICommand::ANALYTICS_GET_STATS)).analytics().max_num_simultaneous_channels(), 1);
    // A camera or a device that no saved scene shows is dropped from the saves.
    for (const std::string& file :
        {GetDeviceSaveDirectory() + "/devices", GetCameraSaveDirectory() + "/cameras"}) {
        APICommand saved;
        ASSERT_TRUE(qvxtest::ParseFile(file, saved)) << file;
        EXPECT_EQ(saved.cameras_size(), 0) << file;
    }
    EXPECT_TRUE(manager->GetCameraManager().GetCameras().empty());
    EXPECT_FALSE(Logged(log.NewTexts(), "APICommandManager::DisableHeadlessMode: error loading saved data"));
}

// One bad file is reported, keeps nothing else from loading and drops nothing.
TEST_F(HeadlessModeTest, ACorruptSaveIsReportedAndTheRestStillLoads)
{
    SaveScene(3, "Interview");
    SaveDevice("Unused");
    const std::string devicesBefore = qvxtest::ReadText(GetDeviceSaveDirectory() + "/devices");
    const std::string corrupt = "\xff\xff\xff";
    ASSERT_TRUE(WriteFileAtomically(GetSceneSaveDirectory() + "/scene5", corrupt.data(), corrupt.size()));
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 7)), APIResponse::SUCCESS);

    log.NewTexts();
    EXPECT_EQ(Code(TypeOnly(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING)), APIResponse::ERROR);
    EXPECT_TRUE(Logged(log.NewTexts(), "APICommandManager::DisableHeadlessMode: error loading saved data"));
    EXPECT_FALSE(GlobalSettings::IsHeadlessMode());
    EXPECT_TRUE(ChannelOpens(3));
    EXPECT_TRUE(ChannelOpens(0));
    EXPECT_EQ(Call(HostCommand(APICommand::STREAM_REQUEST_GET_ACTIVE_LIST, 7)).stream_requests_size(), 1);
    EXPECT_EQ(qvxtest::ReadText(GetDeviceSaveDirectory() + "/devices"), devicesBefore);
    EXPECT_EQ(qvxtest::ReadText(GetSceneSaveDirectory() + "/scene5"), corrupt);
}

// While headless the saved input streams only decorate scene 0: a bad one
// does not keep a host from its video.
TEST_F(HeadlessModeTest, ABadInputStreamFileDoesNotStopAHeadlessHost)
{
    const std::string corrupt = "short";
    ASSERT_TRUE(
        WriteFileAtomically(GetInputStreamSaveDirectory() + "/inputStream2", corrupt.data(), corrupt.size()));
    log.NewTexts();
    EXPECT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 7)), APIResponse::SUCCESS);
    EXPECT_TRUE(Logged(log.NewTexts(),
        "APICommandManager::PrepareHeadlessDefaultScene: input streams not loaded, going on"));
    EXPECT_TRUE(ChannelOpens(0));
}

// With no camera and no helper program there is nothing to open and nothing
// to wait for: the host gets scene 0's status image and no proxy is tried.
TEST_F(HeadlessModeTest, WithoutACameraOrTheHelperNoProxyIsTried)
{
    log.NewTexts();
    EXPECT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 7)), APIResponse::SUCCESS);
    for (const std::string& text : log.NewTexts())
        EXPECT_EQ(text.find("Proxy"), std::string::npos) << text;
    EXPECT_TRUE(ChannelOpens(0));
}

namespace {

constexpr const char* kModel = "Movrin Zarn R8";

// Plugs `camera` and waits until the SDK has told a handler of ours: a notice
// still on its way would reach the manager made next, whose reaction would
// open the camera again after the test's own steps.
void PlugAhead(const kpxsim::Camera& camera)
{
    std::atomic<bool> told{false};
    KpxSetCameraAddedHandler(
        [](void* context) {
            static_cast<std::atomic<bool>*>(context)->store(true);
            return KpxError(KPX_ERR_OK);
        },
        &told);
    EXPECT_TRUE(SimControl::Plug(camera));
    EXPECT_TRUE(cameratest::WaitUntil([&] { return told.load(); }));
    // Returns once no call is in flight, so `told` outlives the handler.
    KpxSetCameraAddedHandler(nullptr, nullptr);
}

// Whether the camera that a headless run waits for has no size yet while
// its simulated camera makes frames of its own.
bool FrameOnItsWay()
{
    APICommandManager* current = APICommandManager::GetInstance();
    Camera* first = current != nullptr ? current->GetCameraManager().GetCamera("", "") : nullptr;
    if (first == nullptr || first->GetFormat().width > 0)
        return false;
    const std::vector<kpxsim::CameraState> cameras = SimControl::Cameras();
    return std::any_of(cameras.begin(), cameras.end(), [&](const kpxsim::CameraState& state) {
        return state.serial_number() == first->GetSerialNumber() && state.frame_rate() > 0;
    });
}

// Fast camera timing whose looks for a first frame wait for it while one is
// coming and end at once when none can come: no look runs out on a loaded
// machine before a frame that is on its way, and a camera without frames is
// let go at once. `atFirstLook` runs once, at the first look.
CameraTiming LookTiming(std::function<void()> atFirstLook = {})
{
    CameraTiming timing = cameratest::FastTiming();
    auto pending = std::make_shared<std::atomic<bool>>(static_cast<bool>(atFirstLook));
    timing.sleepMs = [fast = timing.sleepMs, atFirstLook, pending](int32_t ms) {
        if (ms == CameraTiming::kFrameSizeLookMs) {
            if (pending->exchange(false))
                atFirstLook();
            EXPECT_TRUE(cameratest::WaitUntil([] { return !FrameOnItsWay(); }));
        }
        fast(ms);
    };
    return timing;
}

// Headless hosts with the simulated SDK's cameras.
class HeadlessCameraTest : public HeadlessModeTest {
protected:
    void SetUp() override
    {
        HeadlessModeTest::SetUp();
        setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
        Event::SetRetrySleep([](int32_t) {});
        manager.reset();
        ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    }

    void TearDown() override
    {
        manager.reset();
        SimControl::Reset();
        KpxTerminateSDK();
        unsetenv("QVX_SYSTEM_ROOT");
        Event::SetRetrySleep({});
    }

    // Plugged before the manager is there, so only a host's create opens it.
    void StartWith(const std::string& serial, uint32_t rate, CameraTiming timing = LookTiming())
    {
        kpxsim::Camera camera = SimControl::UsbCamera(kModel, serial);
        camera.set_frame_width(64);
        camera.set_frame_height(48);
        camera.set_frame_rate(rate);
        PlugAhead(camera);
        manager = std::make_unique<APICommandManager>(std::move(timing));
    }

    std::vector<Camera*> Held() { return manager->GetCameraManager().GetCameras(); }
    IFrameSource* DefaultSceneCamera()
    {
        Scene* scene = manager->GetSceneManager().GetScene(0);
        FrameSourceModifier* slot = scene != nullptr ? scene->GetLayout(31) : nullptr;
        return slot != nullptr ? slot->GetSource() : nullptr;
    }
};

} // namespace

TEST_F(HeadlessCameraTest, TheFirstHostOpensOneCameraIntoSceneZeroAndTheLastTakesItAway)
{
    StartWith("H1", 30);
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 1)), APIResponse::SUCCESS);
    ASSERT_EQ(Held().size(), 1u);
    EXPECT_EQ(DefaultSceneCamera(), Held()[0]);
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 2)), APIResponse::SUCCESS);
    EXPECT_EQ(Held().size(), 1u);

    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 1)), APIResponse::SUCCESS);
    EXPECT_EQ(Held().size(), 1u);
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 2)), APIResponse::SUCCESS);
    EXPECT_TRUE(Held().empty());
    EXPECT_FALSE(manager->GetSceneManager().HasScene(0));
    EXPECT_TRUE(std::filesystem::is_empty(GetCameraSaveDirectory()));
}

// A camera that never shows a frame is let go; the host keeps scene 0's status image.
TEST_F(HeadlessCameraTest, ACameraWithoutFramesIsLetGo)
{
    StartWith("H2", 0);
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 1)), APIResponse::SUCCESS);
    EXPECT_TRUE(Held().empty());
    EXPECT_TRUE(ChannelOpens(0));
}

// The camera goes while the create waits for its first frame: the unplug
// reaction waits its turn and finds the create done, whatever it held.
TEST_F(HeadlessCameraTest, AnUnplugDuringTheCreateLeavesNothingDangling)
{
    // Unplugged at the create's first look, once its live view runs.
    StartWith("H3", 0, LookTiming([] {
        EXPECT_TRUE(cameratest::WaitUntil([] {
            const auto cameras = SimControl::Cameras();
            return !cameras.empty() && cameras[0].live_view();
        }));
        EXPECT_TRUE(SimControl::Unplug("H3"));
    }));
    EXPECT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 1)), APIResponse::SUCCESS);
    EXPECT_TRUE(SimControl::Cameras().empty());
    ASSERT_TRUE(cameratest::WaitUntil([&] { return Held().empty(); }));
    EXPECT_TRUE(ChannelOpens(0));
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 1)), APIResponse::SUCCESS);
}

// Unplugging a camera that scene 0 does not show takes every camera down; the
// host still gets video, from the camera that is left.
TEST_F(HeadlessCameraTest, AnUnplugOfACameraNotShownLeavesTheHostWithVideo)
{
    kpxsim::Camera second = SimControl::UsbCamera(kModel, "H5");
    second.set_frame_width(64);
    second.set_frame_height(48);
    PlugAhead(second);
    StartWith("H4", 30);
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 1)), APIResponse::SUCCESS);
    const std::vector<Camera*> opened = Held();
    ASSERT_EQ(opened.size(), 2u);
    IFrameSource* shown = DefaultSceneCamera();
    ASSERT_NE(shown, nullptr);
    const bool firstShown = opened[0] == shown;
    const std::string left = opened[firstShown ? 0 : 1]->GetSerialNumber();
    const std::string gone = opened[firstShown ? 1 : 0]->GetSerialNumber();

    log.NewTexts();
    ASSERT_TRUE(SimControl::Unplug(gone));
    ASSERT_TRUE(cameratest::WaitUntil(
        [&] { return Logged(log.NewTexts(), "CameraEvent::Send: camera disconnection detected"); }));
    // The camera left is opened again at once, or found again by discovery once
    // its old self has retired: only the settled state is read.
    ASSERT_TRUE(cameratest::WaitUntil([&] {
        const std::vector<Camera*> held = Held();
        return held.size() == 1 && DefaultSceneCamera() == held[0];
    }));
    const std::vector<Camera*> now = Held();
    EXPECT_EQ(now[0]->GetSerialNumber(), left);
    EXPECT_EQ(DefaultSceneCamera(), now[0]);
    ASSERT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 1)), APIResponse::SUCCESS);
}

// A bad file fails the hand-over's answer, not the rest: the saved camera that
// did load is opened for the scene that shows it.
TEST_F(HeadlessCameraTest, AfterACorruptSaveTheCamerasThatLoadedStillOpen)
{
    SaveSource(GetCameraSaveDirectory() + "/cameras", kModel, "H6");
    APICommand scene;
    scene.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    scene.add_scenes()->set_id(2);
    APICamera* shown = scene.add_cameras();
    shown->set_model_name(kModel);
    shown->set_serial_number("H6");
    shown->set_connection_type(APICamera::USB);
    shown->mutable_frame_modifier()->set_z_order(4);
    shown->mutable_frame_modifier()->mutable_layout()->set_x1(1);
    shown->mutable_frame_modifier()->mutable_layout()->set_y1(1);
    WriteRecord(GetSceneSaveDirectory() + "/scene2", scene);
    const std::string corrupt = "\xff\xff\xff";
    ASSERT_TRUE(WriteFileAtomically(GetSceneSaveDirectory() + "/scene5", corrupt.data(), corrupt.size()));
    StartWith("H6", 30);

    EXPECT_EQ(Code(TypeOnly(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING)), APIResponse::ERROR);
    EXPECT_TRUE(cameratest::WaitUntil([] {
        const auto cameras = SimControl::Cameras();
        return cameras.size() == 1 && cameras[0].live_view();
    }));
    ASSERT_EQ(Held().size(), 1u);
    Scene* shownIn = manager->GetSceneManager().GetScene(2);
    ASSERT_NE(shownIn, nullptr);
    FrameSourceModifier* slot = shownIn->GetLayout(4);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->GetSource(), Held()[0]);
}

// However long the helper or the camera would hold it, a host's create ends
// by the run's one deadline, and the host gets scene 0's status image.
TEST_F(HeadlessCameraTest, AHostsCreateEndsByTheRunsDeadline)
{
    struct Case {
        const char* what;
        const char* helperScenario;
        bool usbCamera;
    };
    const Case cases[] = {
        {"a helper that never tells its pid", "pid_reply: PID_SILENT\n", false},
        {"a camera that never sends a frame", "", true},
    };
    // Alone, either wait would hold the create ten seconds.
    Proxy::Timing proxyTiming;
    proxyTiming.pidTimeout = 10s;
    proxyTiming.headlessRun = 300ms;
    for (const Case& c : cases) {
        qvxtest::UseProxyScenario(c.helperScenario);
        if (c.usbCamera) {
            kpxsim::Camera camera = SimControl::UsbCamera(kModel, "H7");
            camera.set_frame_rate(0);
            PlugAhead(camera);
        }
        // Real looks for the first frame, 250 ms apart.
        manager = std::make_unique<APICommandManager>(CameraTiming{}, proxyTiming);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Code(HostCommand(APICommand::STREAM_REQUEST_CREATE, 1)), APIResponse::SUCCESS) << c.what;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000) << c.what;
        EXPECT_TRUE(Held().empty()) << c.what;
        EXPECT_TRUE(ChannelOpens(0)) << c.what;
        manager.reset();
    }
}

// Leaving headless mode looks for the paired Wi-Fi camera as well: it is opened
// through the helper and its first frame places it in scene 0. With nothing
// paired no camera is held, scene 0 stays as it was and the helper is let go.
TEST_F(HeadlessCameraTest, TheHandOverOpensThePairedWifiCamera)
{
    // A helper slow to start on a loaded machine still tells its pid in time.
    Proxy::Timing proxyTiming;
    proxyTiming.pidTimeout = 30s;
    for (const bool paired : {true, false}) {
        qvxtest::UseProxyScenario(paired ? "" : qvxtest::kNothingPaired);
        manager = std::make_unique<APICommandManager>(LookTiming(), proxyTiming);
        log.NewTexts();
        ASSERT_EQ(
            Code(TypeOnly(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING)), APIResponse::SUCCESS);
        ASSERT_TRUE(cameratest::WaitUntil(
            [&] { return Logged(log.NewTexts(), "CameraEvent::Send: camera pairing detected"); }));
        if (paired) {
            ASSERT_TRUE(cameratest::WaitUntil([&] { return DefaultSceneCamera() != nullptr; }));
            const std::vector<Camera*> held = Held();
            ASSERT_EQ(held.size(), 1u);
            EXPECT_EQ(DefaultSceneCamera(), held[0]);
            EXPECT_TRUE(held[0]->IsWireless());
            EXPECT_EQ(held[0]->GetSerialNumber(), "WIFI0001");
        } else {
            EXPECT_TRUE(Held().empty());
            EXPECT_EQ(DefaultSceneCamera(), nullptr);
            // Let go at once; its end follows off the event thread.
            EXPECT_TRUE(cameratest::WaitUntil(
                [] { return !PortTransport::IsServed(PortName(PortKind::kProxyCommand, "1")); }));
        }
        manager.reset();
    }
}
