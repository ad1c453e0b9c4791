// The QVXService program as its peers see it: start, commands, shutdown.
#include "core/PortNames.h"
#include "platform/ChildProcess.h"
#include "platform/PortTransport.h"
#include "platform/ProcessList.h"
#include "platform/kpxkit/SimControlClient.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tools/PeerClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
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

    // A person plugs the third one with qvxctl.
    const std::string plug
        = std::string(QVXCTL_PATH) + " sim 'plug { model_name: \"Movrin Pivra P1\" serial_number: \"A3\" }'";
    std::unique_ptr<FILE, int (*)(FILE*)> qvxctl(popen(plug.c_str(), "r"), pclose);
    ASSERT_NE(qvxctl, nullptr);
    std::string printed(256, '\0');
    printed.resize(fread(printed.data(), 1, printed.size(), qvxctl.get()));
    EXPECT_NE(printed.find("ok: true"), std::string::npos) << printed;
    EXPECT_EQ(pclose(qvxctl.release()), 0);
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
