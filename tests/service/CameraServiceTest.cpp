// Cameras as the settings application meets them through the real service: a
// simulated USB camera plugged in, streaming into scene 0, configured and
// unplugged; a Wi-Fi camera paired and unpaired through our proxy helper.
#include "core/PortNames.h"
#include "platform/PortTransport.h"
#include "platform/PortWire.h"
#include "platform/UniqueFd.h"
#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/SimControlClient.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/RunningHelpers.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"
#include "tools/proxy-helper/ProxyHelperClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using qvxapi::APICamera;
using qvxapi::APICameraSetting;
using qvxapi::APICommand;
using qvxapi::APIResponse;
using qvxtest::ServiceProcess;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModel = "Movrin Zarn R8";

class CameraService : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
        qvxtest::LogEverything();
        service = std::make_unique<ServiceProcess>();
        ASSERT_TRUE(service->WaitUntilServing());
        ASSERT_TRUE(qvxtest::LeaveHeadlessMode());
        ASSERT_TRUE(events.WaitUntilServing(5s));
    }

    void TearDown() override
    {
        service.reset();
        unsetenv("QVX_SYSTEM_ROOT");
    }

    static APICommand Command(
        APICommand::CommandType type, const std::string& model = {}, const std::string& serial = {})
    {
        APICommand command;
        command.set_command_type(type);
        if (!model.empty()) {
            command.add_cameras()->set_model_name(model);
            command.mutable_cameras(0)->set_serial_number(serial);
        }
        return command;
    }
    static APIResponse Send(const APICommand& command)
    {
        APIResponse response;
        SendPeerCommand(PortName(PortKind::kCommand), command, &response);
        return response;
    }
    static kpxsim::ControlReply Control(const kpxsim::ControlRequest& request)
    {
        kpxsim::ControlReply reply;
        EXPECT_TRUE(kpxsim::SimControlClient::Request(request, &reply) && reply.ok()) << reply.error();
        return reply;
    }
    // The camera events that arrived so far, by kind.
    std::vector<APICamera> EventsOf(APICamera::Event kind) const
    {
        std::vector<APICamera> found;
        for (const APICommand& command : events.Commands()) {
            if (command.cameras_size() > 0 && command.cameras(0).event() == kind)
                found.push_back(command.cameras(0));
        }
        return found;
    }
    // The pairing service's notice about the Wi-Fi camera, as it sends it.
    static APICommand PairingEvent(APICamera::Event kind)
    {
        APICommand event = Command(APICommand::CAMERA_EVENT);
        APICamera& camera = *event.add_cameras();
        camera.set_event(kind);
        camera.set_mac_address("00:11:22:33:44:55");
        return event;
    }
    bool WaitForEvent(APICamera::Event kind, size_t count = 1) const
    {
        return qvxtest::WaitUntil([&] { return EventsOf(kind).size() >= count; }, 30s, 5ms);
    }
    // Pairs the Wi-Fi camera, whose helper behaves as `helperScenario` says;
    // true once the pairing is announced and so is the camera, streaming.
    bool PairWifiCamera(const std::string& helperScenario) const
    {
        qvxtest::UseProxyScenario(helperScenario);
        return Send(PairingEvent(APICamera::PAIRING_COMPLETE)).response_code() == APIResponse::SUCCESS
            && WaitForEvent(APICamera::PAIRING_COMPLETE) && WaitForEvent(APICamera::CONNECTED);
    }

    // One control request (text format) to the running helper; its reply.
    static proxyhelper::ControlReply HelperControl(const std::string& request)
    {
        proxyhelper::ControlReply reply;
        EXPECT_TRUE(proxyhelper::ProxyHelperClient::RequestText(1, request, &reply) && reply.ok())
            << request << ": " << reply.error();
        return reply;
    }
    // The commands of `type` that reached the helper so far.
    static std::vector<proxyhelper::JournalEntry> HelperReceived(APICommand::CommandType type)
    {
        const proxyhelper::ControlReply journal = HelperControl("journal {}");
        std::vector<proxyhelper::JournalEntry> received;
        for (const proxyhelper::JournalEntry& entry : journal.journal()) {
            if (entry.command_type() == uint32_t(type))
                received.push_back(entry);
        }
        return received;
    }

    std::unique_ptr<ServiceProcess> service;
    TestPeer events{PortName(PortKind::kCameraEvent)};
};

} // namespace

TEST_F(CameraService, APluggedCameraStreamsIntoTheDefaultSceneIsConfiguredAndLeaves)
{
    kpxsim::ControlRequest plug;
    plug.mutable_plug()->set_model_name(kModel);
    plug.mutable_plug()->set_serial_number("M1");
    plug.mutable_plug()->set_frame_width(320);
    plug.mutable_plug()->set_frame_height(180);
    Control(plug);
    // Its first frame put it into scene 0.
    ASSERT_TRUE(WaitForEvent(APICamera::CONNECTED));
    EXPECT_TRUE(EventsOf(APICamera::CONNECTED)[0].default_scene_event());
    EXPECT_TRUE(qvxtest::SceneShowsMovingFrames(0));

    const APIResponse active = Send(Command(APICommand::CAMERA_GET_ACTIVE_LIST));
    ASSERT_EQ(active.cameras_size(), 1);
    EXPECT_EQ(active.cameras(0).serial_number(), "M1");
    EXPECT_EQ(active.cameras(0).connection_type(), APICamera::USB);
    // A held camera is the reactions' own: these commands only answer that it is there.
    for (const APICommand::CommandType type :
        {APICommand::CAMERA_OPEN_SESSION, APICommand::CAMERA_CLOSE_SESSION, APICommand::CAMERA_START_STREAM,
            APICommand::CAMERA_STOP_STREAM})
        EXPECT_EQ(Send(Command(type, kModel, "M1")).response_code(), APIResponse::SUCCESS) << type;
    EXPECT_TRUE(qvxtest::SceneShowsMovingFrames(0));

    const APIResponse settings = Send(Command(APICommand::CAMERA_GET_SETTINGS, kModel, "M1"));
    ASSERT_EQ(settings.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(settings.cameras(0).camera_settings_size(), 8);
    const APICameraSetting& iso = settings.cameras(0).camera_settings(APICameraSetting::ISO - 1);
    ASSERT_GE(iso.valid_values_size(), 2);
    APICommand set = Command(APICommand::CAMERA_SET_SETTINGS, kModel, "M1");
    APICameraSetting& wanted = *set.mutable_cameras(0)->add_camera_settings();
    wanted.set_type(APICameraSetting::ISO);
    wanted.set_current_value(iso.valid_values(1));
    ASSERT_EQ(Send(set).response_code(), APIResponse::SUCCESS);
    APICommand saved;
    const std::string bytes = qvxtest::ReadText(qvxtest::DataHome() + "/QVXService/Camera/cameras");
    ASSERT_TRUE(ParseMessage(saved, bytes.data(), bytes.size()));
    ASSERT_EQ(saved.cameras_size(), 1);
    const auto& savedSettings = saved.cameras(0).camera_settings();
    EXPECT_TRUE(std::any_of(savedSettings.begin(), savedSettings.end(), [&](const APICameraSetting& setting) {
        return setting.type() == APICameraSetting::ISO && setting.current_value() == iso.valid_values(1);
    }));

    // Recording and focus reach the camera.
    EXPECT_EQ(Send(Command(APICommand::CAMERA_START_RECORDING, kModel, "M1")).response_code(),
        APIResponse::SUCCESS);
    EXPECT_EQ(
        Send(Command(APICommand::CAMERA_PUSH_TO_FOCUS, kModel, "M1")).response_code(), APIResponse::SUCCESS);
    kpxsim::ControlRequest journal;
    journal.mutable_journal()->set_serial_number("M1");
    const kpxsim::ControlReply calls = Control(journal);
    const auto made = [&](const char* call, uint32_t id) {
        return std::any_of(calls.journal().begin(), calls.journal().end(),
            [&](const kpxsim::JournalEntry& entry) { return entry.call() == call && entry.id() == id; });
    };
    EXPECT_TRUE(made("KpxSetPropertyData", kKpxPropID_Record));
    EXPECT_TRUE(made("KpxSendCommand", kKpxCameraCommand_PushToFocus));

    kpxsim::ControlRequest unplug;
    unplug.set_unplug("M1");
    Control(unplug);
    ASSERT_TRUE(WaitForEvent(APICamera::DISCONNECTED));
    EXPECT_TRUE(EventsOf(APICamera::DISCONNECTED)[0].default_scene_event());
    APICommand details = Command(APICommand::SCENE_GET_DETAILS);
    details.add_scenes()->set_id(0);
    const APIResponse sceneZero = Send(details);
    ASSERT_EQ(sceneZero.response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(sceneZero.cameras_size(), 0);
}

// Two cameras found and opened are kept in the cameras file; after a restart
// both are held again at their saved sizes while unplugged, and the one that
// comes back is bound to its held entry.
TEST_F(CameraService, FoundCamerasAreSavedAndHeldAgainAfterARestart)
{
    const auto plug = [](const char* model, const char* serial, uint32_t width, uint32_t height) {
        kpxsim::ControlRequest request;
        request.mutable_plug()->set_model_name(model);
        request.mutable_plug()->set_serial_number(serial);
        request.mutable_plug()->set_frame_width(width);
        request.mutable_plug()->set_frame_height(height);
        Control(request);
    };
    // The held cameras as (serial, width, height), once `count` of them have a size.
    const auto held = [](size_t count) {
        std::vector<std::tuple<std::string, int32_t, int32_t>> found;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const APIResponse active = Send(Command(APICommand::CAMERA_GET_ACTIVE_LIST));
            found.clear();
            for (const APICamera& camera : active.cameras()) {
                if (camera.frame_width() > 0)
                    found.emplace_back(camera.serial_number(), camera.frame_width(), camera.frame_height());
            }
            if (found.size() >= count)
                break;
            std::this_thread::sleep_for(5ms);
        }
        return found;
    };
    using Held = std::vector<std::tuple<std::string, int32_t, int32_t>>;
    const Held both = {{"M1", 320, 180}, {"P1", 160, 120}};
    plug(kModel, "M1", 320, 180);
    ASSERT_TRUE(WaitForEvent(APICamera::CONNECTED));
    plug("Movrin Pivra P1", "P1", 160, 120);
    ASSERT_EQ(held(2), both);
    // Kept in a scene of the user's (scene 0 is given its camera anew at each start).
    APICommand create;
    create.set_command_type(APICommand::SCENE_CREATE);
    create.add_scenes()->set_id(1);
    ASSERT_EQ(Send(create).response_code(), APIResponse::SUCCESS);
    int32_t z = 0;
    for (const auto& [model, serial] : {std::pair{kModel, "M1"}, std::pair{"Movrin Pivra P1", "P1"}}) {
        APICommand add = Command(APICommand::SCENE_ADD_CAMERA, model, serial);
        add.mutable_cameras(0)->mutable_frame_modifier()->set_z_order(z++);
        add.add_scenes()->set_id(1);
        ASSERT_EQ(Send(add).response_code(), APIResponse::SUCCESS) << serial;
    }
    ASSERT_EQ(Send(Command(APICommand::SERVICE_SAVE)).response_code(), APIResponse::SUCCESS);

    const std::string path = qvxtest::DataHome() + "/QVXService/Camera/cameras";
    const auto saved = [&path] {
        APICommand record;
        const std::string bytes = qvxtest::ReadText(path);
        EXPECT_TRUE(ParseMessage(record, bytes.data(), bytes.size()));
        EXPECT_TRUE(record.has_command_type());
        EXPECT_EQ(record.command_type(), APICommand::COMMAND_TYPE_UNSPECIFIED);
        Held cameras;
        for (const APICamera& camera : record.cameras())
            cameras.emplace_back(camera.serial_number(), camera.frame_width(), camera.frame_height());
        return cameras;
    };
    EXPECT_EQ(saved(), both);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Restarted with no camera plugged: both are held, offline, at their saved sizes.
    service.reset();
    service = std::make_unique<ServiceProcess>();
    ASSERT_TRUE(service->WaitUntilServing());
    ASSERT_TRUE(qvxtest::LeaveHeadlessMode());
    EXPECT_EQ(held(2), both);
    EXPECT_EQ(saved(), both);

    // The second comes back: bound to its held entry (announced), no second one.
    const size_t announced = EventsOf(APICamera::CONNECTED).size();
    plug("Movrin Pivra P1", "P1", 160, 120);
    ASSERT_TRUE(WaitForEvent(APICamera::CONNECTED, announced + 1));
    EXPECT_EQ(EventsOf(APICamera::CONNECTED).back().serial_number(), "P1");
    kpxsim::ControlRequest list;
    list.mutable_list_cameras();
    const kpxsim::ControlReply plugged = Control(list);
    ASSERT_EQ(plugged.cameras_size(), 1);
    EXPECT_TRUE(plugged.cameras(0).session_open());
    EXPECT_EQ(held(2), both);
}

// Pairing starts our proxy helper, whose camera streams into scene 0;
// unpairing takes it out and tells the pairing service to end.
TEST_F(CameraService, APairedWifiCameraStreamsThroughItsProxyUntilUnpaired)
{
    TestPeer pairing(PortName(PortKind::kPairingCommand));
    ASSERT_TRUE(pairing.WaitUntilServing(5s));
    // The helper that the pairing starts reaches its camera.
    ASSERT_TRUE(PairWifiCamera(""));
    const APICamera connected = EventsOf(APICamera::CONNECTED)[0];
    EXPECT_EQ(connected.serial_number(), "WIFI0001");
    EXPECT_TRUE(connected.default_scene_event());
    EXPECT_TRUE(qvxtest::SceneShowsMovingFrames(0));
    const APIResponse active = Send(Command(APICommand::CAMERA_GET_ACTIVE_LIST));
    ASSERT_EQ(active.cameras_size(), 1);
    EXPECT_EQ(active.cameras(0).connection_type(), APICamera::WIRELESS);
    // Forwarded to the helper, which answers for its camera.
    const APIResponse settings
        = Send(Command(APICommand::CAMERA_GET_SETTINGS, "Movrin Zarn W1 (WiFi)", "WIFI0001"));
    EXPECT_EQ(settings.response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(settings.cameras(0).camera_settings_size(), 8);

    ASSERT_EQ(Send(PairingEvent(APICamera::PAIRING_DISCONNECT)).response_code(), APIResponse::SUCCESS);
    ASSERT_TRUE(WaitForEvent(APICamera::DISCONNECTED));
    EXPECT_TRUE(EventsOf(APICamera::DISCONNECTED)[0].default_scene_event());
    ASSERT_TRUE(pairing.WaitForRequests(1, 10s));
    EXPECT_EQ(pairing.Commands()[0].command_type(), APICommand::SERVICE_SHUTDOWN);
    // The pairing service is told only once the helper has ended.
    EXPECT_FALSE(PortTransport::IsServed(PortName(PortKind::kProxyCommand, "1")));
}

// The service ends while a Wi-Fi camera streams through a helper that ignores
// the shutdown request: its closed lifeline ends the helper, which the service
// reaps before it exits 0.
TEST_F(CameraService, EndingWhileAWifiCameraStreamsEndsItsHelper)
{
    TestPeer pairing(PortName(PortKind::kPairingCommand));
    ASSERT_TRUE(pairing.WaitUntilServing(5s));
    ASSERT_TRUE(PairWifiCamera("ignore_shutdown: true"));
    ASSERT_TRUE(PortTransport::IsServed(PortName(PortKind::kProxyCommand, "1")));

    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitForExit(), 0);
    EXPECT_FALSE(PortTransport::IsServed(PortName(PortKind::kProxyCommand, "1")));
    const std::vector<std::string> texts = qvxtest::ServiceLogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "qvx service done"), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(),
                  "ProxyManager::DestroyProxy: proxy process not terminating; force killing proxy process.."),
        texts.end());
}

// A helper that takes a forwarded command and then sends only its reply's
// header and a first part holds the command thread for the reply wait alone: a
// settings read sent meanwhile by another client is answered while the helper
// still holds on (for 8 s, within the forward's 10 s), and the forward fails.
TEST_F(CameraService, AHelperThatStallsItsReplyHoldsNoOtherClient)
{
    ASSERT_TRUE(PairWifiCamera(""));
    HelperControl("half_reply { command_type: 215 ms: 8000 }");

    APIResponse forwarded;
    std::thread forwarding([&forwarded] {
        forwarded = Send(Command(APICommand::CAMERA_SYNC_TIME, "Movrin Zarn W1 (WiFi)", "WIFI0001"));
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (HelperReceived(APICommand::CAMERA_SYNC_TIME).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const APIResponse settings = Send(Command(APICommand::GLOBAL_SETTINGS_GET));
    const std::vector<proxyhelper::JournalEntry> held = HelperReceived(APICommand::CAMERA_SYNC_TIME);
    forwarding.join();

    EXPECT_EQ(settings.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_FALSE(held[0].answered());
    EXPECT_EQ(forwarded.response_code(), APIResponse::ERROR);
}

// The helper's bounds shortened for the service, so that the test need not
// wait out the forward's 10 s, the exit wait's 10.1 s and the 20 s of a
// command answered off the command thread.
constexpr const char* kShortHelperBounds = "forwardDeadline=2000,exitWait=1000,deferredRun=3000";

class CameraServiceWithShortHelperBounds : public CameraService {
protected:
    explicit CameraServiceWithShortHelperBounds(const char* given = kShortHelperBounds)
        : bounds(given)
    {}
    void SetUp() override
    {
        setenv("QVX_TEST_PROXY_TIMING", bounds, 1);
        CameraService::SetUp();
    }
    void TearDown() override
    {
        CameraService::TearDown();
        unsetenv("QVX_TEST_PROXY_TIMING");
    }

private:
    const char* const bounds;
};

// The real wait for a helper's pid (2 s, which a test bound cannot
// lengthen), past a client's patience here, so that one held up behind it
// shows.
class CameraServiceWithSlowHelperPid : public CameraServiceWithShortHelperBounds {
protected:
    CameraServiceWithSlowHelperPid()
        : CameraServiceWithShortHelperBounds("deferredRun=5000")
    {}
};

int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// What a client met while an open waited for a helper.
struct OpenSeen {
    APIResponse opened;
    int64_t openMs = 0;
    // The slowest settings read sent meanwhile, every 100 ms.
    int64_t slowestReadMs = 0;
};

// A helper that ignores its shutdown and its lifeline, tells its pid late and
// then leaves its command port unserved holds no other client: settings reads
// sent all the while an open waits for it are answered at once. Each open is
// answered ERROR within its one bound, the second one's taking in the end of
// the first helper, and a helper that will not end is killed and reaped once
// its exit wait is over.
TEST_F(CameraServiceWithShortHelperBounds, AHelperThatWillNotEndHoldsNoOtherClient)
{
    ASSERT_TRUE(qvxtest::WaitUntil([] { return qvxtest::RunningProxyHelpers().empty(); }));
    qvxtest::UseProxyScenario(
        "ignore_shutdown: true ignore_lifeline: true start_delay_ms: 300 unserved_after_pid_ms: 60000");
    std::set<pid_t> helpers;
    const auto openWhileReading = [&helpers] {
        OpenSeen seen;
        std::atomic<bool> answered{false};
        std::thread opening([&] {
            const auto start = std::chrono::steady_clock::now();
            seen.opened = Send(Command(APICommand::CAMERA_OPEN_SESSION, "Movrin Zarn W1 (WiFi)", "WIFI0001"));
            seen.openMs = MsSince(start);
            answered = true;
        });
        // The helper it started outlives the open by its exit wait: the last look sees it.
        for (bool last = false; !last; std::this_thread::sleep_for(100ms)) {
            last = answered;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Send(Command(APICommand::GLOBAL_SETTINGS_GET)).response_code(), APIResponse::SUCCESS);
            seen.slowestReadMs = std::max(seen.slowestReadMs, MsSince(start));
            for (const pid_t helper : qvxtest::RunningProxyHelpers())
                helpers.insert(helper);
        }
        opening.join();
        return seen;
    };

    const OpenSeen first = openWhileReading();
    const OpenSeen second = openWhileReading();
    for (const OpenSeen& seen : {first, second}) {
        EXPECT_EQ(seen.opened.response_code(), APIResponse::ERROR);
        EXPECT_LT(seen.openMs, 3000 + 4000);
        EXPECT_LT(seen.slowestReadMs, 1500);
    }
    // Each gone for good, not a zombie: killed and reaped, within its exit
    // wait and a loaded machine's slack.
    EXPECT_EQ(helpers.size(), 2u);
    for (const pid_t helper : helpers) {
        const std::string entry = "/proc/" + std::to_string(helper);
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return access(entry.c_str(), F_OK) != 0; }, 1000ms + 4000ms))
            << helper;
    }

    service->Signal(SIGTERM);
    ASSERT_EQ(service->WaitForExit(), 0);
    const std::vector<std::string> texts = qvxtest::ServiceLogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "OpenCameraSession: unable to open camera session"), 2);
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                  "ProxyManager::DestroyProxy: proxy process not terminating; force killing proxy process.."),
        2);
}

// A helper's open reply that names a camera no command could name is refused
// with an error line: the camera is never held, so never listed.
TEST_F(CameraService, AHelperCannotNameACameraThatNoCommandCouldName)
{
    const std::string longModel = "Movrin Zarn W1" + std::string(5023 - 14, 'x');
    struct Case {
        const char* what;
        std::string model;
        std::string serial;
    };
    const Case cases[] = {
        {"a model name of 5023 bytes", longModel, "WIFI0001"},
        {"a serial number of 4097 bytes", "Movrin Zarn W1", std::string(4097, '7')},
        // Named with " (WiFi)", such a model passes 4096 bytes.
        {"a model name of 4090 bytes", "Movrin Zarn W1" + std::string(4090 - 14, 'x'), "WIFI0001"},
    };
    for (const Case& c : cases) {
        qvxtest::UseProxyScenario(
            "open_reply_camera { model_name: \"" + c.model + "\" serial_number: \"" + c.serial + "\" }");
        EXPECT_EQ(Send(Command(APICommand::CAMERA_OPEN_SESSION, "Movrin Zarn W1 (WiFi)", "WIFI0001"))
                      .response_code(),
            APIResponse::ERROR)
            << c.what;
        EXPECT_EQ(Send(Command(APICommand::CAMERA_GET_ACTIVE_LIST)).cameras_size(), 0) << c.what;
    }
    // Every line is written once the service has ended.
    service->Signal(SIGTERM);
    ASSERT_EQ(service->WaitForExit(), 0);
    const std::vector<std::string> texts = qvxtest::ServiceLogTexts();
    EXPECT_EQ(
        std::count(texts.begin(), texts.end(), "ValidateProxyResponse: invalid camera in proxy reply"), 3);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "OpenCameraSession: unable to open camera session"), 3);
}

namespace {

// A frame message of `width` x `height` RGB pixels of one grey.
std::string GreyFrameMessage(int32_t width, int32_t height)
{
    const int32_t header[3] = {width, height, 3};
    std::string message(reinterpret_cast<const char*>(header), sizeof header);
    message.append(size_t(width) * size_t(height) * 3, '\x40');
    return message;
}

} // namespace

// A frame past the pixel bound on a Wi-Fi camera's frame port is dropped with
// one warning and answered "success": the service stays its size, and the
// camera streams on through the same port.
TEST_F(CameraService, AProxyFramePastThePixelBoundIsDroppedAndCostsNoMemory)
{
    TestPeer pairing(PortName(PortKind::kPairingCommand));
    ASSERT_TRUE(pairing.WaitUntilServing(5s));
    ASSERT_TRUE(PairWifiCamera(""));
    const APICamera camera = EventsOf(APICamera::CONNECTED)[0];
    const std::string port
        = PortName(PortKind::kCameraProxy, camera.model_name() + "." + camera.serial_number());
    const std::optional<int64_t> before = service->ResidentMiB();
    ASSERT_TRUE(before);
    const std::string message = GreyFrameMessage(4097, 4096);
    std::optional<std::vector<uint8_t>> reply;
    ASSERT_EQ(PortTransport::Request(
                  port, 0, reinterpret_cast<const uint8_t*>(message.data()), message.size(), &reply),
        PortStatus::Ok);
    EXPECT_EQ(reply, std::vector<uint8_t>({'s', 'u', 'c', 'c', 'e', 's', 's', '\0'}));
    const std::optional<int64_t> after = service->ResidentMiB();
    ASSERT_TRUE(after);
    if (qvxtest::kMemoryFiguresAreTrue) {
        EXPECT_LT(*after - *before, 32) << *before << " MiB before, " << *after << " MiB after";
    }
    EXPECT_TRUE(qvxtest::SceneShowsMovingFrames(0));

    service->Signal(SIGTERM);
    ASSERT_EQ(service->WaitForExit(), 0);
    const std::vector<std::string> texts = qvxtest::ServiceLogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                  "Proxy::OnFramePortMessage: frame of 4097 x 4096 dropped: more than 4096 x 4096 pixels"),
        1);
}

namespace {

// As commands name it; the service holds it, and names its frame port, without the marker.
constexpr const char* kWifiModel = "Movrin Zarn W1 (WiFi)";
constexpr const char* kWifiSerial = "WIFI0001";

size_t LogCount(const std::string& line)
{
    const std::vector<std::string> texts = qvxtest::ServiceLogTexts();
    return size_t(std::count(texts.begin(), texts.end(), line));
}

} // namespace

// A peer serving the Wi-Fi camera's frame port name first once had the start
// succeed and took every frame of the helper, and the port stayed unserved
// once it left: the start now fails with its error line before the helper is
// told to stream, and a start with the name free serves the port, and the
// camera streams into scene 0.
TEST_F(CameraService, AStartWhoseFramePortNameIsTakenFailsAndTheNextOneServesIt)
{
    const std::string port = PortName(PortKind::kCameraProxy, std::string("Movrin Zarn W1.") + kWifiSerial);
    auto squatter = std::make_unique<TestPeer>(port);
    ASSERT_TRUE(squatter->WaitUntilServing(5s));
    const std::string failed = "StartCameraStream: unable to start camera proxy streaming";
    // The pairing's own start.
    qvxtest::UseProxyScenario("");
    ASSERT_EQ(Send(PairingEvent(APICamera::PAIRING_COMPLETE)).response_code(), APIResponse::SUCCESS);
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return LogCount(failed) == 1; }, 10s, 5ms));
    EXPECT_TRUE(HelperReceived(APICommand::CAMERA_START_STREAM).empty());

    const APICommand start = Command(APICommand::CAMERA_START_STREAM, kWifiModel, kWifiSerial);
    EXPECT_EQ(Send(start).response_code(), APIResponse::ERROR);
    EXPECT_TRUE(HelperReceived(APICommand::CAMERA_START_STREAM).empty());
    EXPECT_TRUE(squatter->Requests().empty());
    squatter.reset();

    EXPECT_EQ(Send(start).response_code(), APIResponse::SUCCESS);
    ASSERT_TRUE(WaitForEvent(APICamera::CONNECTED));
    EXPECT_TRUE(qvxtest::SceneShowsMovingFrames(0));
    // Started once, it is the reactions' own again.
    EXPECT_EQ(Send(start).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(HelperReceived(APICommand::CAMERA_START_STREAM).size(), 1u);
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return LogCount(failed) == 2; }, 10s, 5ms));
    EXPECT_EQ(LogCount("MessagePort::Listen: unable to serve " + port), 2u);
}

// A second service started beside a running one (same user) once could not
// serve the command port, logged that into the same log, ran on and at its
// start SIGKILLed the first's proxy helper: the Wi-Fi camera froze while
// listed as active. Sharing either the data folder or the port namespace, a
// second one now finds the first before it touches a helper, file or
// channel, says so on stderr and in its log, and exits 1; the first streams
// on with its helper.
TEST_F(CameraService, ASecondServiceFindsTheFirstSaysSoAndLeavesItUntouched)
{
    ASSERT_TRUE(PairWifiCamera(""));
    const std::string ownHome = qvxtest::DataHome();
    const std::string ownSpace = qvxtest::PortNamespace();
    const std::string otherHome = ownHome + "/other";
    const std::string folder = ownHome + "/QVXService";
    const std::string heldFolder = " (pid " + std::to_string(service->Pid()) + ") in " + folder;
    const struct {
        const char* what;
        std::string home;
        std::string space;
        std::string held;
    } cases[] = {
        {"the same folder and namespace", ownHome, ownSpace, heldFolder},
        {"the same folder, another namespace", ownHome, ownSpace + "-other", heldFolder},
        {"another folder, the same namespace", otherHome, ownSpace, " in port namespace " + ownSpace},
    };
    // Saves of the first's in flight, which a start cleans up as a crash's leftovers.
    const std::string inFlight[] = {folder + "/.config.plist.Ab12Cd", folder + "/Scene/.scene1.Ab12Cd"};
    for (const std::string& path : inFlight)
        std::ofstream(path) << "x";
    for (const auto& c : cases) {
        setenv("XDG_DATA_HOME", c.home.c_str(), 1);
        setenv("QVX_PORT_NAMESPACE", c.space.c_str(), 1);
        qvxtest::LogEverything();
        const std::string errors = ownHome + "/second-stderr";
        ServiceProcess second({}, {}, errors);
        const std::optional<int> status = second.WaitForExit(10s);
        const std::vector<std::string> texts = qvxtest::ServiceLogTexts(c.home);
        setenv("XDG_DATA_HOME", ownHome.c_str(), 1);
        setenv("QVX_PORT_NAMESPACE", ownSpace.c_str(), 1);

        EXPECT_EQ(status, 1) << c.what;
        const std::string line = "another qvx service is running" + c.held + "; exiting (pid "
            + std::to_string(second.Pid()) + ")";
        EXPECT_EQ(qvxtest::ReadText(errors), "QVXService: " + line + "\n") << c.what;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << c.what;
        // The first answers, and its helper serves.
        EXPECT_EQ(Send(Command(APICommand::GLOBAL_SETTINGS_GET)).response_code(), APIResponse::SUCCESS)
            << c.what;
        EXPECT_TRUE(PortTransport::IsServed(PortName(PortKind::kProxyCommand, "1"))) << c.what;
    }
    // Its camera streams on.
    EXPECT_TRUE(qvxtest::SceneShowsMovingFrames(0));
    for (const std::string& path : inFlight)
        EXPECT_EQ(qvxtest::ReadText(path), "x") << path;
    EXPECT_EQ(LogCount("starting api command manager.."), 1u);
    EXPECT_EQ(Send(Command(APICommand::CAMERA_GET_ACTIVE_LIST)).cameras_size(), 1);
}

// A Wi-Fi open answered off the command thread holds the proxy lock while its
// helper starts and takes the open; a start of a held USB camera, which asks
// whether the camera's proxy found its frame port taken, once waited for that
// lock under the operations lock, so it and every command behind it waited
// out the wait for the helper's pid. No camera points at a proxy then: it is
// answered at once.
TEST_F(CameraServiceWithSlowHelperPid, AStartOfAHeldCameraIsAnsweredWhileAWifiOpenWaitsForItsHelper)
{
    kpxsim::ControlRequest plug;
    plug.mutable_plug()->set_model_name(kModel);
    plug.mutable_plug()->set_serial_number("M1");
    Control(plug);
    ASSERT_TRUE(WaitForEvent(APICamera::CONNECTED));
    ASSERT_TRUE(qvxtest::WaitUntil([] { return qvxtest::RunningProxyHelpers().empty(); }));
    qvxtest::UseProxyScenario("start_delay_ms: 10000");
    APIResponse opened;
    std::thread opening(
        [&] { opened = Send(Command(APICommand::CAMERA_OPEN_SESSION, kWifiModel, kWifiSerial)); });
    // From before the helper starts until its pid is given up on, the open holds the proxy lock.
    EXPECT_TRUE(qvxtest::WaitUntil([] { return !qvxtest::RunningProxyHelpers().empty(); }, 2s, 5ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        Send(Command(APICommand::CAMERA_START_STREAM, kModel, "M1")).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(Send(Command(APICommand::GLOBAL_SETTINGS_GET)).response_code(), APIResponse::SUCCESS);
    EXPECT_LT(MsSince(start), 1500);
    opening.join();
    EXPECT_EQ(opened.response_code(), APIResponse::ERROR);
}

namespace {

// A connection to the command port holding one Wi-Fi open, sent whole; its
// reply is never read. None when the connect fails.
UniqueFd OpenLeftWaiting(const sockaddr_un& address, socklen_t length, const std::string& request)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return UniqueFd();
    const PortWire::Header header = PortWire::EncodeHeader(0, uint32_t(request.size()));
    std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
    bytes += request;
    if (send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        return UniqueFd();
    return fd;
}

} // namespace

// Another process that sends the command port as many Wi-Fi opens as it
// serves connections, each of them answered off the command thread, one
// after another, for up to 20 s each. Forked before the service and the
// test's threads start, as the process must.
class CameraServiceWithOpensOfAnotherProcess : public CameraService {
protected:
    static constexpr size_t kOpens = 128;

    void SetUp() override
    {
        crowd = std::make_unique<qvxtest::PeerProcess>(std::vector<qvxtest::PeerProcess::Step>{[this] {
            sockaddr_un address{};
            socklen_t length = 0;
            PortWire::MakeAddress(PortTransport::Address(PortName(PortKind::kCommand)), &address, &length);
            const std::vector<uint8_t> bytes
                = SerializeMessage(Command(APICommand::CAMERA_OPEN_SESSION, kWifiModel, kWifiSerial));
            const std::string request(bytes.begin(), bytes.end());
            for (size_t i = 0; i < kOpens; ++i)
                held.push_back(OpenLeftWaiting(address, length, request));
        }});
        CameraService::SetUp();
    }
    void TearDown() override
    {
        crowd.reset();
        CameraService::TearDown();
    }

    // The connections it holds, in that process.
    std::vector<UniqueFd> held;
    std::unique_ptr<qvxtest::PeerProcess> crowd;
};

// A connection whose reply was left for later was never given up for a
// newcomer: a process that sent 128 Wi-Fi opens of a camera not yet held
// (each left for later, the helper slow to start) held the whole command
// port until they were all answered, 20 s or more, and every other
// client's command was refused meanwhile. Another client's settings read
// is answered at once now, and the service ends cleanly.
TEST_F(CameraServiceWithOpensOfAnotherProcess, OpensLeftForLaterOfAnotherProcessLockNoClientOut)
{
    ASSERT_TRUE(qvxtest::WaitUntil([] { return qvxtest::RunningProxyHelpers().empty(); }));
    qvxtest::UseProxyScenario("start_delay_ms: 10000");
    const std::string deferred = "APICommandManager::Callback: CAMERA_OPEN_SESSION";
    ASSERT_TRUE(crowd->Next());
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return LogCount(deferred) == kOpens; }, 30s, 5ms));
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Send(Command(APICommand::GLOBAL_SETTINGS_GET)).response_code(), APIResponse::SUCCESS) << i;
        EXPECT_LT(MsSince(start), 2000) << i;
    }
    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitForExit(), 0);
}
