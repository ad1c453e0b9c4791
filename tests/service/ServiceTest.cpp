// The QVXService program as its peers see it: start, commands, shutdown.
#include "core/PortNames.h"
#include "core/SharedMemFrameChannel.h"
#include "platform/ChildProcess.h"
#include "platform/PortTransport.h"
#include "platform/ProcessList.h"
#include "platform/kpxkit/SimControlClient.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/FileModes.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIResponse;
using qvxtest::ServiceLogTexts;
using qvxtest::ServiceProcess;

namespace {

APIResponse Send(APICommand::CommandType type)
{
    APICommand command;
    command.set_command_type(type);
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    return response;
}

// The reply to raw request bytes.
APIResponse SendRaw(const std::string& bytes)
{
    std::optional<std::vector<uint8_t>> reply;
    APIResponse response;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (PortTransport::Request(PortName(PortKind::kCommand), 0, data, bytes.size(), &reply) == PortStatus::Ok
        && reply)
        ParseMessage(response, *reply);
    return response;
}

// True when `expected` stand in `texts` in this order (other lines between them).
bool InOrder(const std::vector<std::string>& texts, const std::vector<std::string>& expected)
{
    auto at = texts.begin();
    for (const std::string& text : expected) {
        at = std::find(at, texts.end(), text);
        if (at == texts.end())
            return false;
        ++at;
    }
    return true;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace

TEST(Service, SigtermStopsInOrderWithExitZero)
{
    qvxtest::LogEverything();
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);

    const auto texts = ServiceLogTexts();
    EXPECT_TRUE(InOrder(texts,
        {"KillSwitch: kill switch instantiated", "kpxkit initialized", "starting api command manager..",
            "api command manager instantiated", "terminating qvx service..", "event sender destroyed",
            "api command manager destroyed", "kpxkit uninitialized", "qvx service done",
            "KillSwitch: kill switch destroyed"}))
        << ::testing::PrintToString(texts);
}

// Started under umask 000 its folders were 0777 and "log.txt" 0666, and under
// 022 the log, which names scenes, streams and hosts, was readable by every
// local user; under 0277 "config.plist" was 0400, and under 0777 no saved file
// could have been read back. What an earlier run left wider is closed again.
// The default scene's frame channel was 0400 under 0277 and, under 0777, a
// plug-in of the same user could not open it.
TEST(Service, ItsFoldersLogAndFrameChannelArePrivateWhateverTheUmask)
{
    qvxtest::LogEverything();
    const std::string folder = qvxtest::DataHome() + "/QVXService";
    for (const mode_t umask : {0000, 0277}) {
        std::ofstream(folder + "/log.txt", std::ios::app) << "";
        chmod(folder.c_str(), 0777);
        chmod((folder + "/log.txt").c_str(), 0666);
        std::unique_ptr<ServiceProcess> service;
        {
            const qvxtest::UmaskScope mask(umask);
            service = std::make_unique<ServiceProcess>();
        }
        ASSERT_TRUE(service->WaitUntilServing());
        // Out of headless mode it reads every kind of saved data, making each folder.
        ASSERT_TRUE(qvxtest::LeaveHeadlessMode());
        char label[32];
        std::snprintf(label, sizeof label, " under umask %04o", static_cast<unsigned>(umask));
        for (const char* name : {"", "/InputStream", "/Camera", "/Device", "/Scene", "/Stats"})
            EXPECT_EQ(qvxtest::PermissionBits(folder + name), 0700) << folder + name << label;
        for (const char* name : {"/log.txt", "/config.plist", "/instance.lock"})
            EXPECT_EQ(qvxtest::PermissionBits(folder + name), 0600) << folder + name << label;
        FrameChannelReader reader;
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return reader.Open(0); }, 10s, 5ms)) << label;
        EXPECT_EQ(qvxtest::SharedMemoryPermissionBits(SharedMemFrameChannel::ObjectName(0)), 0600) << label;
        service->Signal(SIGTERM);
        ASSERT_EQ(service->WaitForExit(), 0);
    }
}

TEST(Service, ShutdownCommandAnswersSuccessThenExitsZero)
{
    qvxtest::LogEverything();
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    EXPECT_EQ(Send(APICommand::SERVICE_SHUTDOWN).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(service.WaitForExit(), 0);

    const auto texts = ServiceLogTexts();
    EXPECT_FALSE(Contains(texts, "terminating qvx service.."));
    EXPECT_TRUE(InOrder(texts,
        {"APICommandManager::Callback: SERVICE_SHUTDOWN", "api command manager destroyed",
            "kpxkit uninitialized", "qvx service done"}));
}

TEST(Service, FailingSdkStartExitsZeroWithoutACommandPort)
{
    qvxtest::LogEverything();
    const std::string scenario
        = qvxtest::WriteScenario("fail.textproto", "failures { call: \"KpxInitializeSDK\" code: 2 }\n");
    ServiceProcess service(scenario);
    EXPECT_EQ(service.WaitForExit(), 0);
    EXPECT_FALSE(PortTransport::IsServed(PortName(PortKind::kCommand)));

    const auto texts = ServiceLogTexts();
    EXPECT_TRUE(InOrder(texts, {"unable to initialize kpxkit", "qvx service done"}));
    EXPECT_FALSE(Contains(texts, "starting api command manager.."));
}

TEST(Service, MalformedRequestsAreInvalidCommands)
{
    qvxtest::LogEverything();
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    // Outside headless mode, so the dispatcher's own lines are reached.
    ASSERT_EQ(
        Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(), APIResponse::SUCCESS);

    std::string unknownType = {0x08, static_cast<char>(0x96), 0x01}; // command_type 150
    const std::string cases[] = {"", "\xff\xff\xff", std::string("\x08\x00", 2), unknownType, "\x08\x72"};
    for (const std::string& bytes : cases)
        EXPECT_EQ(SendRaw(bytes).response_code(), APIResponse::ERROR_INVALID_COMMAND) << bytes.size();
    EXPECT_EQ(Send(APICommand::SERVICE_LOAD).response_code(), APIResponse::SUCCESS);
    // The log is complete once the service has ended.
    service.Signal(SIGTERM);
    ASSERT_EQ(service.WaitForExit(), 0);

    const auto texts = ServiceLogTexts();
    EXPECT_TRUE(Contains(texts, "APICommandManager::Callback: COMMAND_TYPE_UNSPECIFIED"));
    EXPECT_TRUE(Contains(texts, "APICommandManager::Callback: unrecognized command"));
}

TEST(Service, HeadlessModeAcceptsOnlyItsCommands)
{
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    EXPECT_EQ(Send(APICommand::SCENE_GET_LIST).response_code(), APIResponse::ERROR_INVALID_COMMAND);
    EXPECT_EQ(Send(APICommand::SERVICE_LOAD).response_code(), APIResponse::ERROR_INVALID_COMMAND);
    const APIResponse settings = Send(APICommand::GLOBAL_SETTINGS_GET);
    EXPECT_EQ(settings.response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(settings.global_settings().headlessmodeenabled());

    EXPECT_EQ(
        Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(Send(APICommand::SERVICE_LOAD).response_code(), APIResponse::SUCCESS);
    EXPECT_FALSE(Send(APICommand::GLOBAL_SETTINGS_GET).global_settings().headlessmodeenabled());
}

// The settings application's helpers go away: the armed watchdog shuts the service down.
TEST(Service, KillSwitchEndsTheServiceWhenTheHelpersHaveGone)
{
    qvxtest::LogEverything();
    std::string helper = "Tavimo Velor Helper (Renderer)";
    std::string seconds = "60";
    char* argv[] = {helper.data(), seconds.data(), nullptr};
    pid_t helperPid = 0;
    ASSERT_EQ(posix_spawn(&helperPid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    ASSERT_EQ(Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE).response_code(), APIResponse::SUCCESS);
    // The watchdog scans once a second; let it see the helper at least once, also on a busy machine.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(service.WaitForExit(0ms).has_value());
    kill(helperPid, SIGKILL);
    waitpid(helperPid, nullptr, 0);

    EXPECT_EQ(service.WaitForExit(10s), 0);
    EXPECT_TRUE(InOrder(ServiceLogTexts(), {"APICommandManager::Shutdown", "qvx service done"}));
}

TEST(Service, SimulatedCamerasCanBePluggedWhileItRuns)
{
    const std::string scenario = qvxtest::WriteScenario("two.textproto",
        "cameras { model_name: \"Movrin Zarn R1\" serial_number: \"A1\" }\n"
        "cameras { model_name: \"Movrin Zarn R2\" serial_number: \"A2\" }\n");
    ServiceProcess service(scenario);
    ASSERT_TRUE(service.WaitUntilServing());

    // A person plugs the third one with qvxctl; a name typed in UTF-8 gets its
    // reason in text, and qvxctl fails.
    const struct {
        const char* request;
        const char* printed;
        int status;
    } typed[] = {
        {"plug { model_name: \"Movrin Pivra P1\" serial_number: \"A3\" }", "ok: true", 0},
        {"plug { model_name: \"Movrin Café\" serial_number: \"A4\" }", "model_name must be printable ASCII",
            1},
    };
    for (const auto& person : typed) {
        const std::string command = std::string(QVXCTL_PATH) + " sim '" + person.request + "'";
        std::unique_ptr<FILE, int (*)(FILE*)> qvxctl(popen(command.c_str(), "r"), pclose);
        ASSERT_NE(qvxctl, nullptr);
        std::string printed(256, '\0');
        printed.resize(fread(printed.data(), 1, printed.size(), qvxctl.get()));
        EXPECT_NE(printed.find(person.printed), std::string::npos) << printed;
        const int status = pclose(qvxctl.release());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), person.status);
    }
    kpxsim::ControlRequest list;
    list.mutable_list_cameras();
    kpxsim::ControlReply cameras;
    ASSERT_TRUE(kpxsim::SimControlClient::Request(list, &cameras));
    EXPECT_EQ(cameras.cameras_size(), 3);

    kpxsim::ControlRequest journal;
    journal.mutable_journal()->set_call("KpxInitializeSDK");
    kpxsim::ControlReply calls;
    ASSERT_TRUE(kpxsim::SimControlClient::Request(journal, &calls));
    ASSERT_EQ(calls.journal_size(), 1);
    EXPECT_EQ(calls.journal(0).result(), 0u);
}

namespace {

// The service out of headless mode, with the settings application's camera-event port served.
class ServiceCameras : public testing::Test {
protected:
    void SetUp() override
    {
        // The hand-over is waited for in the log.
        qvxtest::LogEverything();
        service = std::make_unique<ServiceProcess>();
        ASSERT_TRUE(service->WaitUntilServing());
        ASSERT_TRUE(qvxtest::LeaveHeadlessMode());
        ASSERT_TRUE(events.WaitUntilServing(5s));
    }

    static bool Control(const kpxsim::ControlRequest& request)
    {
        kpxsim::ControlReply reply;
        return kpxsim::SimControlClient::Request(request, &reply) && reply.ok();
    }

    // A camera "Movrin Zarn R8" plugged in; live view at the SDK's size when none is given.
    static bool Plug(const std::string& serial, uint32_t width = 0, uint32_t height = 0)
    {
        kpxsim::ControlRequest request;
        request.mutable_plug()->set_model_name("Movrin Zarn R8");
        request.mutable_plug()->set_serial_number(serial);
        if (width > 0) {
            request.mutable_plug()->set_frame_width(width);
            request.mutable_plug()->set_frame_height(height);
        }
        return Control(request);
    }

    std::unique_ptr<ServiceProcess> service;
    TestPeer events{PortName(PortKind::kCameraEvent)};
};

} // namespace

TEST_F(ServiceCameras, APluggedCameraStreamsAndIsAnnounced)
{
    ASSERT_TRUE(Plug("C1"));
    // Its first frame, then its size.
    ASSERT_TRUE(events.WaitForRequests(2, 10s));
    auto commands = events.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].cameras(0).event(), qvxapi::APICamera::CONNECTED);
    EXPECT_EQ(commands[0].cameras(0).serial_number(), "C1");
    EXPECT_EQ(commands[1].cameras(0).event(), qvxapi::APICamera::FRAME_SIZE_CHANGE);
    EXPECT_EQ(commands[1].cameras(0).frame_width(), 1024);
    EXPECT_EQ(commands[1].cameras(0).frame_height(), 576);

    kpxsim::ControlRequest unplug;
    unplug.set_unplug("C1");
    ASSERT_TRUE(Control(unplug));
    ASSERT_TRUE(events.WaitForRequests(3, 10s));
    commands = events.Commands();
    EXPECT_EQ(commands[2].cameras(0).event(), qvxapi::APICamera::DISCONNECTED);
}

TEST_F(ServiceCameras, ASixthStreamingCameraIsRefused)
{
    // One at a time, each streams and is announced with its first frame and size.
    for (int number = 1; number <= 5; ++number) {
        ASSERT_TRUE(Plug("C" + std::to_string(number), 64, 48));
        ASSERT_TRUE(events.WaitForRequests(static_cast<size_t>(2 * number), 10s)) << number;
    }
    ASSERT_TRUE(Plug("C6", 64, 48));
    ASSERT_TRUE(events.WaitForRequests(11, 10s));
    const auto commands = events.Commands();
    for (size_t i = 0; i < 10; ++i)
        EXPECT_FALSE(commands[i].cameras(0).streaming_rejected()) << i;
    const qvxapi::APICamera& refused = commands[10].cameras(0);
    EXPECT_EQ(refused.event(), qvxapi::APICamera::CONNECTED);
    EXPECT_TRUE(refused.streaming_rejected());
}

// Helpers left over from an earlier run are ended before the command port is
// served; a helper of another service (another port namespace) is left alone.
TEST(Service, StartEndsLeftoverHelpersOfItsOwnNamespaceOnly)
{
    const std::string path = QVX_PROXY_HELPER_PATH;
    const std::string own = getenv("QVX_PORT_NAMESPACE");
    auto ours = ChildProcess::Start(path, {path, "proxyId", "1"}, nullptr);
    setenv("QVX_PORT_NAMESPACE", (own + "-other").c_str(), 1);
    auto other = ChildProcess::Start(path, {path, "proxyId", "1"}, nullptr);
    setenv("QVX_PORT_NAMESPACE", own.c_str(), 1);
    ASSERT_TRUE(ours && other);
    ASSERT_TRUE(WaitUntilServed(PortName(PortKind::kProxyCommand, "1"), 5s));
    for (int look = 0; look < 500 && !ReadProcessEnvironment(other->Pid(), "QVX_PORT_NAMESPACE"); ++look)
        std::this_thread::sleep_for(2ms);

    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    ASSERT_TRUE(ours->WaitForExit(5s));
    EXPECT_EQ(ours->ExitStatus(), -SIGKILL);
    EXPECT_FALSE(other->HasExited());
}
