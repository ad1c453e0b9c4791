// Proxies and the proxy manager with the real helper program: starting it,
// learning its pid, forwarding, and ending it on every road, reaped.
#include "camera/ProxyManager.h"
#include "camera/Camera.h"
#include "camera/CameraManager.h"
#include "core/PortNames.h"
#include "imaging/Frame.h"
#include "platform/PortTransport.h"
#include "platform/ProcessList.h"
#include "scene/RawFrameMessage.h"
#include "tests/proxy/ProxyTestSupport.h"
#include "tests/support/RecordingCameraEvents.h"
#include "tests/support/TestEnvironment.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using proxyhelper::ControlReply;
using proxytest::Control;
using proxytest::Journaled;
using proxytest::Logged;
using proxytest::MsSince;
using proxytest::NoChildLeft;
using qvxapi::APICamera;
using qvxapi::APICameraSetting;
using qvxapi::APICommand;
using qvxapi::APIResponse;
using Clock = std::chrono::steady_clock;

namespace {

// What a bounded wait may overrun its bound by on a loaded machine (a spawn, a
// /proc scan, a reap under a sanitizer): still far below the unbounded waits
// of tens of seconds these tests catch.
constexpr int64_t kSlackMs = 4000;

const char* const kCreated = "ProxyManager::CreateProxy: proxy 1 created";
const char* const kPidNotLearnt = "Proxy::Proxy: unable to get proxy pid";
const char* const kKillingAll
    = "ProxyManager::CreateProxy: unable to get host pid from created proxy; killing all proxy processes..";
const char* const kSendError = "Proxy::SendCommand: error sending command";
const char* const kShutdownError = "Proxy::~Proxy: error shutting down proxy";
const char* const kForceKill
    = "ProxyManager::DestroyProxy: proxy process not terminating; force killing proxy process..";

class ProxyManagerTest : public ::testing::Test {
protected:
    void SetUp() override { proxytest::UseBuiltHelper(); }
};

APICommand Command(APICommand::CommandType type)
{
    APICommand command;
    command.set_command_type(type);
    return command;
}

TEST_F(ProxyManagerTest, StartsTheHelperLearnsItsPidAndEndsItOnShutdown)
{
    ProxyManager manager(proxytest::ShortTiming());
    Proxy* proxy = manager.CreateWifiCameraProxy();
    ASSERT_NE(proxy, nullptr);
    const ControlReply journal = Control("journal {}");
    ASSERT_TRUE(journal.ok());
    EXPECT_EQ(proxy->GetPid(), journal.pid());
    EXPECT_EQ(getpgid(journal.pid()), journal.pid());
    ASSERT_EQ(Journaled(journal, APICommand::PROXY_GET_PID).size(), 1u);
    EXPECT_EQ(Journaled(journal, APICommand::PROXY_GET_PID)[0].response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(Logged(kCreated));

    manager.DestroyWifiCameraProxy();
    manager.WaitUntilHelpersEnded();
    EXPECT_TRUE(NoChildLeft());
    EXPECT_FALSE(Logged(kForceKill));
    EXPECT_FALSE(Logged(kShutdownError));
}

// Whatever the service holds (a descriptor without close-on-exec, a blocked
// and an ignored signal), the helper starts with stdio on /dev/null, its
// lifeline and nothing else; the path is one argument, blanks and all.
TEST_F(ProxyManagerTest, HelperStartsCleanFromARootWithABlank)
{
    const std::string root = qvxtest::DataHome() + "/system root";
    const std::string linked = proxytest::HelperPathUnder(root);
    std::filesystem::create_directories(std::filesystem::path(linked).parent_path());
    std::filesystem::create_symlink(Proxy::HelperPath(), linked);
    setenv("QVX_SYSTEM_ROOT", root.c_str(), 1);

    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GT(leaked, 3);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGUSR2, SIG_IGN);

    ProxyManager manager(proxytest::ShortTiming());
    const bool created = manager.CreateWifiCameraProxy() != nullptr;
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    signal(SIGUSR2, SIG_DFL);
    close(leaked);
    ASSERT_TRUE(created);

    const ControlReply journal = Control("journal {}");
    ASSERT_EQ(journal.start_fds_size(), 4);
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(journal.start_fds(fd).fd(), fd);
        EXPECT_EQ(journal.start_fds(fd).target(), "/dev/null");
    }
    EXPECT_EQ(journal.start_fds(3).fd(), 3);
    EXPECT_EQ(journal.start_fds(3).target().rfind("pipe:", 0), 0u) << journal.start_fds(3).target();
    EXPECT_EQ(journal.start_blocked_signals(), 0u);
    EXPECT_EQ(journal.start_ignored_signals(), 0u);
}

struct PidCase {
    const char* name;
    const char* scenario; // null: the program is missing
    std::chrono::milliseconds pidTimeout;
};

void PrintTo(const PidCase& c, std::ostream* out)
{
    *out << c.name;
}

class PidNotLearnt : public ::testing::TestWithParam<PidCase> {
protected:
    void SetUp() override { proxytest::UseBuiltHelper(); }
};

// Only the pid of the process that was started counts; without it every
// helper of ours goes, and nothing is left behind, within the pid time-out. A
// missing program is not waited for at all.
TEST_P(PidNotLearnt, FailsTheProxyBoundedAndReaped)
{
    const PidCase& c = GetParam();
    if (c.scenario != nullptr)
        qvxtest::UseProxyScenario(c.scenario);
    else
        setenv("QVX_SYSTEM_ROOT", qvxtest::DataHome().c_str(), 1);
    Proxy::Timing timing = proxytest::ShortTiming();
    timing.pidTimeout = c.pidTimeout;
    ProxyManager manager(timing);

    const auto start = Clock::now();
    EXPECT_EQ(manager.CreateWifiCameraProxy(), nullptr);
    EXPECT_LT(MsSince(start), std::min<int64_t>(c.pidTimeout.count(), 2000) + kSlackMs);
    EXPECT_TRUE(Logged(kPidNotLearnt));
    EXPECT_TRUE(Logged(kKillingAll));
    EXPECT_FALSE(Logged(kCreated));
    manager.WaitUntilHelpersEnded();
    EXPECT_LT(MsSince(start), std::min<int64_t>(c.pidTimeout.count(), 2000) + kSlackMs);
    EXPECT_TRUE(NoChildLeft());
}

INSTANTIATE_TEST_SUITE_P(Cases, PidNotLearnt,
    ::testing::Values(PidCase{"Silent", "pid_reply: PID_SILENT", 600ms},
        PidCase{"Refused", "pid_reply: PID_REFUSED", 600ms},
        PidCase{"OtherPid", "pid_reply: PID_WRONG", 600ms}, PidCase{"ProgramMissing", nullptr, 60s}),
    [](const testing::TestParamInfo<PidCase>& param) { return std::string(param.param.name); });

// The pid request is sent again while nobody serves the port yet, and reaches
// the helper once.
TEST_F(ProxyManagerTest, WaitsForAHelperThatIsSlowToServe)
{
    qvxtest::UseProxyScenario("start_delay_ms: 300");
    ProxyManager manager(proxytest::ShortTiming());
    ASSERT_NE(manager.CreateWifiCameraProxy(), nullptr);
    EXPECT_EQ(Journaled(Control("journal {}"), APICommand::PROXY_GET_PID).size(), 1u);
}

struct ForwardCase {
    const char* name;
    const char* fault;
    APIResponse::ResponseCode code; // left in the response
    bool sendError; // "Proxy::SendCommand: error sending command"
};

void PrintTo(const ForwardCase& c, std::ostream* out)
{
    *out << c.name;
}

class Forwarding : public ::testing::TestWithParam<ForwardCase> {
protected:
    void SetUp() override { proxytest::UseBuiltHelper(); }

    static Proxy::Timing Timing()
    {
        Proxy::Timing timing = proxytest::ShortTiming();
        timing.forwardDeadline = 400ms;
        return timing;
    }
};

// A delivered command is never sent again: a refusal is the helper's answer,
// and a reply that is missing, without a code or too late is an error at once.
TEST_P(Forwarding, DeliversACommandOnceWithinTheDeadline)
{
    const ForwardCase& c = GetParam();
    ProxyManager manager(Timing());
    Proxy* proxy = manager.CreateWifiCameraProxy();
    ASSERT_NE(proxy, nullptr);
    ASSERT_TRUE(Control(c.fault).ok());

    APIResponse response;
    const auto start = Clock::now();
    EXPECT_FALSE(proxy->SendCommand(Command(APICommand::CAMERA_OPEN_SESSION), response));
    EXPECT_LT(MsSince(start), Timing().forwardDeadline.count() + kSlackMs);
    EXPECT_EQ(response.response_code(), c.code);
    EXPECT_EQ(Logged(kSendError), c.sendError);
    const ControlReply journal = Control("journal {}");
    if (journal.ok())
        EXPECT_EQ(Journaled(journal, APICommand::CAMERA_OPEN_SESSION).size(), 1u);
    else
        EXPECT_EQ(std::string(c.name), "Crash");
}

INSTANTIATE_TEST_SUITE_P(Cases, Forwarding,
    ::testing::Values(ForwardCase{"Refused", "fail { command_type: 202 }", APIResponse::ERROR, false},
        ForwardCase{"RefusedAsInvalid", "fail { command_type: 202 code: 3 }",
            APIResponse::ERROR_INVALID_COMMAND, false},
        ForwardCase{"UnknownCode", "fail { command_type: 202 code: 7 }", APIResponse::ERROR, false},
        ForwardCase{"NoReplyData", "no_reply { command_type: 202 }", APIResponse::ERROR, true},
        ForwardCase{"ReplyWithoutCode", "fail { command_type: 202 code: 0 }", APIResponse::ERROR, true},
        ForwardCase{
            "StalledPastTheDeadline", "stall { command_type: 202 ms: 5000 }", APIResponse::ERROR, true},
        ForwardCase{"Crash", "crash { command_type: 202 }", APIResponse::ERROR, true}),
    [](const testing::TestParamInfo<ForwardCase>& param) { return std::string(param.param.name); });

// The forwards of one scope share its deadline: each alone is well within the
// forward deadline and within the scope's length, the second is not within
// what the first left (at most 2300 ms of 2800). A later scope inside it does
// not extend it, and once it ends the deadline is whole. The first reply
// comes 500 ms after its request, so a loaded machine has 2300 ms for it.
TEST_F(ProxyManagerTest, ForwardsOfOneScopeEndByItsDeadline)
{
    Proxy::Timing timing = proxytest::ShortTiming();
    timing.forwardDeadline = 10s;
    // Only the scope may end the second forward.
    timing.replyWait = 10s;
    ProxyManager manager(timing);
    Proxy* proxy = manager.CreateWifiCameraProxy();
    ASSERT_NE(proxy, nullptr);
    ASSERT_TRUE(Control("stall { command_type: 202 ms: 500 times: 1 }").ok());
    ASSERT_TRUE(Control("stall { command_type: 202 ms: 2500 }").ok());

    APIResponse response;
    const auto start = Clock::now();
    {
        const Proxy::DeadlineScope command(Clock::now() + 2800ms);
        const Proxy::DeadlineScope step(Clock::now() + 60s);
        EXPECT_TRUE(proxy->SendCommand(Command(APICommand::CAMERA_OPEN_SESSION), response));
        EXPECT_FALSE(proxy->SendCommand(Command(APICommand::CAMERA_OPEN_SESSION), response));
    }
    EXPECT_LT(MsSince(start), 2800 + kSlackMs);
    ASSERT_TRUE(Control("clear_faults {}").ok());
    EXPECT_TRUE(proxy->SendCommand(Command(APICommand::CAMERA_OPEN_SESSION), response));
}

// A helper that took a command and then holds its whole reply, or sends the
// reply's header and a first part and then nothing, holds the forward for the
// reply wait, far less than the deadline: an error, the command delivered once.
TEST_F(ProxyManagerTest, ATakenForwardWaitsForItsReplyNoLongerThanTheReplyWait)
{
    Proxy::Timing timing = proxytest::ShortTiming();
    timing.forwardDeadline = 60s;
    timing.replyWait = 300ms;
    ProxyManager manager(timing);
    size_t sendErrors = 0;
    for (const char* fault :
        {"stall { command_type: 202 ms: 9000 }", "half_reply { command_type: 202 ms: 9000 }"}) {
        SCOPED_TRACE(fault);
        // A helper of its own: the one before still holds on.
        Proxy* proxy = manager.CreateWifiCameraProxy();
        ASSERT_NE(proxy, nullptr);
        ASSERT_TRUE(Control(fault).ok());

        APIResponse response;
        const auto start = Clock::now();
        EXPECT_FALSE(proxy->SendCommand(Command(APICommand::CAMERA_OPEN_SESSION), response));
        EXPECT_LT(MsSince(start), timing.replyWait.count() + kSlackMs);
        EXPECT_EQ(response.response_code(), APIResponse::ERROR);
        const std::vector<std::string> texts = proxytest::LogTexts();
        EXPECT_EQ(size_t(std::count(texts.begin(), texts.end(), kSendError)), ++sendErrors);
        const std::vector<proxyhelper::JournalEntry> opens
            = Journaled(Control("journal {}"), APICommand::CAMERA_OPEN_SESSION);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_FALSE(opens[0].answered());
    }
}

// A helper that will not end is let go at once: nobody waits for it but the
// reaper, which kills it once the exit wait is over and reaps it, also when
// the manager goes first.
TEST_F(ProxyManagerTest, HelperThatIgnoresShutdownAndLifelineIsKilledAfterTheWait)
{
    qvxtest::UseProxyScenario("ignore_shutdown: true ignore_lifeline: true");
    Proxy::Timing timing = proxytest::ShortTiming();
    timing.exitWait = 1000ms;
    const std::function<void(std::unique_ptr<ProxyManager>&)> waits[] = {
        [](std::unique_ptr<ProxyManager>& manager) { manager->WaitUntilHelpersEnded(); },
        [](std::unique_ptr<ProxyManager>& manager) { manager.reset(); },
    };
    for (const auto& wait : waits) {
        auto manager = std::make_unique<ProxyManager>(timing);
        Proxy* proxy = manager->CreateWifiCameraProxy();
        ASSERT_NE(proxy, nullptr);
        const pid_t helper = proxy->GetPid();

        const auto start = Clock::now();
        manager->DestroyWifiCameraProxy();
        EXPECT_LT(MsSince(start), timing.exitWait.count());
        EXPECT_TRUE(ReadOwnProcess(helper).has_value()) << "still running once let go";
        wait(manager);
        EXPECT_GE(MsSince(start), timing.exitWait.count());
        EXPECT_LT(MsSince(start), timing.exitWait.count() + kSlackMs);
        EXPECT_TRUE(Logged(kForceKill));
        EXPECT_TRUE(NoChildLeft());
    }
}

// A new helper serves the ports of its slot, which the one it replaces holds
// until it ends: one that will not end is waited for until it is killed.
TEST_F(ProxyManagerTest, ANewHelperStartsOnceTheOneItReplacesHasEnded)
{
    qvxtest::UseProxyScenario("ignore_shutdown: true ignore_lifeline: true");
    Proxy::Timing timing = proxytest::ShortTiming();
    timing.exitWait = 1000ms;
    ProxyManager manager(timing);
    Proxy* first = manager.CreateWifiCameraProxy();
    ASSERT_NE(first, nullptr);
    const pid_t old = first->GetPid();

    const auto start = Clock::now();
    Proxy* second = manager.CreateWifiCameraProxy();
    ASSERT_NE(second, nullptr);
    EXPECT_GE(MsSince(start), timing.exitWait.count());
    EXPECT_EQ(waitpid(old, nullptr, WNOHANG), -1) << "the old helper is reaped";
    EXPECT_TRUE(Logged(kForceKill));
    EXPECT_EQ(Control("journal {}").pid(), second->GetPid());
}

// A helper that ended on its own is a zombie until reaped, though no longer
// listed: it is reaped without the wait.
TEST_F(ProxyManagerTest, CrashedHelperIsReapedAtOnce)
{
    Proxy::Timing timing = proxytest::ShortTiming();
    timing.exitWait = 10s;
    ProxyManager manager(timing);
    Proxy* proxy = manager.CreateWifiCameraProxy();
    ASSERT_NE(proxy, nullptr);
    ASSERT_TRUE(Control("crash {}").ok());
    for (int look = 0; look < 200 && ReadOwnProcess(proxy->GetPid()); ++look)
        std::this_thread::sleep_for(5ms);

    const auto start = Clock::now();
    manager.DestroyWifiCameraProxy();
    manager.WaitUntilHelpersEnded();
    EXPECT_LT(MsSince(start), kSlackMs);
    EXPECT_TRUE(Logged(kShutdownError));
    EXPECT_FALSE(Logged(kForceKill));
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(ProxyManagerTest, ReplacingTheWifiCameraProxyEndsTheOldHelperFirst)
{
    ProxyManager manager(proxytest::ShortTiming());
    Proxy* first = manager.CreateWifiCameraProxy();
    ASSERT_NE(first, nullptr);
    const pid_t old = first->GetPid();
    Proxy* second = manager.CreateWifiCameraProxy();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->GetPid(), old);
    EXPECT_EQ(waitpid(old, nullptr, WNOHANG), -1) << "the old helper is reaped";
    EXPECT_EQ(Control("journal {}").pid(), second->GetPid());
    EXPECT_FALSE(Logged(kForceKill));
}

// A camera fed by a proxy that goes, destroyed or replaced, is left pointing
// at no proxy and shown as not found.
TEST_F(ProxyManagerTest, AProxyThatGoesDetachesItsCameraFirst)
{
    const std::function<void(ProxyManager&)> endings[] = {
        [](ProxyManager& manager) { manager.DestroyWifiCameraProxy(); },
        [](ProxyManager& manager) { ASSERT_NE(manager.CreateWifiCameraProxy(), nullptr); },
    };
    for (const auto& end : endings) {
        // Declared first, so it outlives the proxies.
        Camera camera(nullptr, nullptr);
        ProxyManager manager(proxytest::ShortTiming());
        Proxy* proxy = manager.CreateWifiCameraProxy();
        ASSERT_NE(proxy, nullptr);
        camera.SetProxy(proxy);
        camera.SetStatusValue(CameraStatus::Streaming);
        ASSERT_EQ(proxy->GetCamera(), &camera);

        end(manager);
        EXPECT_EQ(camera.GetProxy(), nullptr);
        EXPECT_EQ(camera.GetStatus(), CameraStatus::NotFound);
    }
}

// A camera's manager lets the Wi-Fi camera proxy go, through what it was
// handed, whenever a camera lets go of its proxy: detached, closed or cleared.
TEST_F(ProxyManagerTest, ACameraLettingGoOfItsProxyLetsTheWifiProxyGo)
{
    ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    const std::function<void(CameraManager&, Camera*)> endings[] = {
        [](CameraManager& cameras, Camera* camera) { cameras.DetachCameraProxy(camera); },
        [](CameraManager& cameras, Camera* camera) { cameras.CloseCamera(camera); },
        [](CameraManager& cameras, Camera*) { cameras.ClearCameras(); },
    };
    for (const auto& end : endings) {
        qvxtest::RecordingCameraEvents events;
        ProxyManager proxies(proxytest::ShortTiming());
        CameraManager cameras({}, &events);
        Camera* camera = cameras.AddProxyCamera("Movrin Zarn R8", "W1", proxies.CreateWifiCameraProxy());
        ASSERT_NE(camera, nullptr);
        end(cameras, camera);
        using Call = qvxtest::RecordingCameraEvents::Call;
        EXPECT_EQ(events.Calls(), (std::vector<Call>{{"DestroyWifiCameraProxy", "", "", 0}}));
        const Camera* held = cameras.GetCamera("Movrin Zarn R8", "W1");
        EXPECT_TRUE(held == nullptr || held->GetProxy() == nullptr);
    }
}

// Waits for child `pid` to end, up to `guard` (against a hang only); kills and
// reaps it when it did not.
bool Reaped(pid_t pid, std::chrono::milliseconds guard)
{
    const auto start = Clock::now();
    while (waitpid(pid, nullptr, WNOHANG) != pid) {
        if (MsSince(start) > guard.count()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A forked stand-in for the service, killed and reaped on every way out of the test.
struct ForkedService {
    pid_t pid = -1;
    ~ForkedService()
    {
        if (pid > 0 && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
};

// However the service ends, SIGKILL included, its helper sees its lifeline end.
TEST_F(ProxyManagerTest, HelperEndsWhenTheServiceIsKilled)
{
    // Orphaned helpers become this process's children, so their end can be seen.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    ForkedService service;
    service.pid = fork();
    ASSERT_GE(service.pid, 0);
    if (service.pid == 0) {
        Proxy::Timing timing = proxytest::ShortTiming();
        // A helper slow to start on a loaded machine still gets its answer in.
        timing.pidTimeout = 30s;
        ProxyManager manager(timing);
        Proxy* proxy = manager.CreateWifiCameraProxy();
        const pid_t helper = proxy != nullptr ? proxy->GetPid() : 0;
        (void)!write(report[1], &helper, sizeof helper);
        if (helper == 0)
            _exit(1);
        for (;;)
            pause();
    }
    close(report[1]);
    pid_t helper = 0;
    pollfd reported{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&reported, 1, 60'000), 1) << "the service never reported its helper";
    ASSERT_EQ(read(report[0], &helper, sizeof helper), ssize_t(sizeof helper));
    close(report[0]);
    ASSERT_GT(helper, 0);

    ASSERT_EQ(kill(service.pid, SIGKILL), 0);
    waitpid(service.pid, nullptr, 0);
    service.pid = -1;
    // The helper ends as soon as its lifeline closes; the guard only stops a hang.
    EXPECT_TRUE(Reaped(helper, 30s));
}

APICommand Named(APICommand::CommandType type, const std::string& model, const std::string& serial)
{
    APICommand command = Command(type);
    APICamera* camera = command.add_cameras();
    camera->set_model_name(model);
    camera->set_serial_number(serial);
    camera->set_connection_type(APICamera::WIRELESS);
    return command;
}

int32_t CurrentValue(const APIResponse& settings, APICameraSetting::Type type)
{
    for (const APICameraSetting& setting : settings.cameras(0).camera_settings()) {
        if (setting.type() == type)
            return setting.current_value();
    }
    return -1;
}

TEST_F(ProxyManagerTest, WifiCameraIsReachedThroughTheHelper)
{
    qvxtest::UseProxyScenario("camera { model_name: \"Movrin Zarn W7\" serial_number: \"W7\" }\n"
                              "frames { width: 32 height: 16 rate: 50 }");
    ProxyManager manager(proxytest::ShortTiming());
    Proxy* proxy = manager.CreateWifiCameraProxy();
    ASSERT_NE(proxy, nullptr);
    APIResponse response;
    EXPECT_FALSE(proxy->SendCommand(Command(APICommand::CAMERA_START_STREAM), response));
    EXPECT_EQ(response.response_code(), APIResponse::ERROR);

    ASSERT_TRUE(proxy->SendCommand(Command(APICommand::CAMERA_OPEN_SESSION), response));
    const auto opened = Proxy::OpenedCamera(response);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->modelName, "Movrin Zarn W7");
    EXPECT_EQ(opened->serialNumber, "W7");
    EXPECT_FALSE(
        proxy->SendCommand(Named(APICommand::CAMERA_GET_SETTINGS, "Movrin Zarn W8", "W8"), response));

    // A listed value is taken, one the camera does not list is skipped.
    APICommand set = Named(APICommand::CAMERA_SET_SETTINGS, "Movrin Zarn W7", "W7");
    APICameraSetting* av = set.mutable_cameras(0)->add_camera_settings();
    av->set_type(APICameraSetting::AV);
    av->set_current_value(0x38);
    APICameraSetting* iso = set.mutable_cameras(0)->add_camera_settings();
    iso->set_type(APICameraSetting::ISO);
    iso->set_current_value(1);
    ASSERT_TRUE(proxy->SendCommand(set, response));
    ASSERT_TRUE(proxy->SendCommand(Named(APICommand::CAMERA_GET_SETTINGS, "Movrin Zarn W7", "W7"), response));
    ASSERT_EQ(response.cameras(0).camera_settings_size(), 8);
    EXPECT_EQ(CurrentValue(response, APICameraSetting::AV), 0x38);
    EXPECT_EQ(CurrentValue(response, APICameraSetting::ISO), 0);

    TestPeer framePort(PortName(PortKind::kCameraProxy, "Movrin Zarn W7.W7"));
    ASSERT_TRUE(framePort.WaitUntilServing(2s));
    ASSERT_TRUE(proxy->SendCommand(Named(APICommand::CAMERA_START_STREAM, "Movrin Zarn W7", "W7"), response));
    ASSERT_TRUE(
        proxy->SendCommand(Named(APICommand::CAMERA_START_PREVIEW, "Movrin Zarn W7", "W7"), response));
    ASSERT_TRUE(framePort.WaitForRequests(2, 2s));
    const std::vector<uint8_t> first = framePort.Requests()[0];
    const auto frame = RawFrameMessage::Parse(first.data(), first.size());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 32);
    EXPECT_EQ(frame->height, 16);
    EXPECT_EQ(frame->bytesPerPixel, 4);

    ASSERT_TRUE(proxy->SendCommand(Command(APICommand::CAMERA_CLOSE_SESSION), response));
    EXPECT_FALSE(Control("journal {}").previewing());
}

// With no camera paired the helper opens no session, so nothing it is asked
// for starts; the proxy that goes then ends it at once.
TEST_F(ProxyManagerTest, AHelperWithNothingPairedOpensNoCamera)
{
    qvxtest::UseProxyScenario(qvxtest::kNothingPaired);
    ProxyManager manager(proxytest::ShortTiming());
    Proxy* proxy = manager.CreateWifiCameraProxy();
    ASSERT_NE(proxy, nullptr);
    for (const APICommand::CommandType type :
        {APICommand::CAMERA_OPEN_SESSION, APICommand::CAMERA_START_STREAM, APICommand::CAMERA_GET_SETTINGS}) {
        APIResponse response;
        EXPECT_FALSE(proxy->SendCommand(Command(type), response)) << type;
        EXPECT_EQ(response.response_code(), APIResponse::ERROR) << type;
        EXPECT_EQ(response.cameras_size(), 0) << type;
    }
    manager.DestroyWifiCameraProxy();
    manager.WaitUntilHelpersEnded();
    EXPECT_TRUE(NoChildLeft());
    EXPECT_FALSE(Logged(kForceKill));
}

std::vector<uint8_t> FrameMessage(int32_t width, int32_t height, int32_t bytesPerPixel, size_t rowsLength)
{
    std::vector<uint8_t> message(RawFrameMessage::kHeaderSize + rowsLength, 7);
    const int32_t header[3] = {width, height, bytesPerPixel};
    std::memcpy(message.data(), header, sizeof header);
    return message;
}

// Messages no frame port takes: too short, without rows, not whole rows, an
// unknown pixel size, sides beyond the bound or overflowing 32 bits, a negative side.
std::vector<std::vector<uint8_t>> MalformedFrameMessages()
{
    return {{}, std::vector<uint8_t>(12, 1), FrameMessage(2, 0, 4, 8), FrameMessage(2, 2, 4, 15),
        FrameMessage(2, 2, 2, 16), FrameMessage(16385, 1, 4, 65540), FrameMessage(65536, 65536, 4, 16),
        FrameMessage(-1, 2, 4, 16)};
}

// Without a camera there is no frame port to serve, and whatever reaches the
// port's callout, a header whose sizes overflow 32 bits among them, is
// dropped and still answered "success".
TEST_F(ProxyManagerTest, FramePortAnswersSuccessToEveryMessage)
{
    ProxyManager manager(proxytest::ShortTiming());
    Proxy* proxy = manager.CreateWifiCameraProxy();
    ASSERT_NE(proxy, nullptr);
    proxy->CreateFramePort();
    EXPECT_FALSE(proxy->HasFramePort());

    std::vector<std::vector<uint8_t>> messages = MalformedFrameMessages();
    messages.push_back(FrameMessage(2, 2, 3, 16));
    for (const std::vector<uint8_t>& message : messages) {
        EXPECT_EQ(proxy->OnFramePortMessage(message.data(), message.size()), RawFrameMessage::SuccessReply())
            << message.size() << " bytes";
    }
}

// Frames pushed into the camera so far, and the newest one's pixel (x, y) as 0xRRGGBBAA.
std::pair<int32_t, uint32_t> NewestFrame(Camera& camera, int32_t x, int32_t y)
{
    int32_t index = 0;
    const FrameLoan frame = camera.AcquireFrame(&index, false);
    if (!frame)
        return {0, 0};
    const uint8_t* p = frame->GetData() + y * frame->GetStride() + x * 4;
    const uint32_t rgba = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return {index, rgba};
}

// A Wi-Fi camera proxy that hands its frames to a camera "Movrin Zarn W7"
// of its own; the camera, declared first, outlives it.
struct ProxiedCamera {
    explicit ProxiedCamera(const std::string& serial)
    {
        camera.SetModelName("Movrin Zarn W7");
        camera.SetSerialNumber(serial);
        proxy = manager.CreateWifiCameraProxy();
        if (proxy != nullptr)
            proxy->SetCamera(&camera);
    }
    std::string FramePortName()
    {
        return PortName(PortKind::kCameraProxy, "Movrin Zarn W7." + camera.GetSerialNumber());
    }

    Camera camera{nullptr, nullptr};
    ProxyManager manager{proxytest::ShortTiming()};
    Proxy* proxy = nullptr;
};

// Over the served port, an attached camera gets every well-formed frame, RGB
// widened with opaque alpha and padded rows taken apart, and nothing of the
// malformed ones; every message is answered "success".
TEST_F(ProxyManagerTest, FramePortHandsOnlyWellFormedFramesToItsCamera)
{
    ProxiedCamera proxied("W7");
    Camera& camera = proxied.camera;
    Proxy* proxy = proxied.proxy;
    ASSERT_NE(proxy, nullptr);
    proxy->CreateFramePort();
    const std::string port = proxied.FramePortName();
    ASSERT_TRUE(WaitUntilServed(port, 2s));

    const auto send = [&](const std::vector<uint8_t>& message) {
        std::optional<std::vector<uint8_t>> reply;
        return PortTransport::Request(port, 0, message.data(), message.size(), &reply, 30s) == PortStatus::Ok
            && reply == RawFrameMessage::SuccessReply();
    };
    for (const std::vector<uint8_t>& message : MalformedFrameMessages()) {
        if (!message.empty()) {
            EXPECT_TRUE(send(message)) << message.size() << " bytes";
        }
    }
    // Well formed, but one column past the pixel bound.
    EXPECT_TRUE(send(FrameMessage(4097, 4096, 3, size_t{4097} * 3 * 4096)));
    EXPECT_EQ(NewestFrame(camera, 0, 0).first, 0);

    const struct {
        const char* what;
        std::vector<uint8_t> message;
        uint32_t pixel; // (1, 1) of the frame the camera got
    } wellFormed[] = {
        {"rgb in padded rows", FrameMessage(2, 2, 3, 16), 0x070707FF},
        {"rgba in padded rows", FrameMessage(2, 2, 4, 24), 0x07070707},
        {"rgba in tight rows", FrameMessage(2, 2, 4, 16), 0x07070707},
    };
    for (int32_t i = 0; i < int32_t(std::size(wellFormed)); ++i) {
        SCOPED_TRACE(wellFormed[i].what);
        ASSERT_TRUE(send(wellFormed[i].message));
        EXPECT_EQ(NewestFrame(camera, 1, 1), std::make_pair(i + 1, wellFormed[i].pixel));
    }
    EXPECT_EQ(camera.GetFormat(), (KETA::ImageFormat{8, 4, 2, 2}));
}

// A frame port whose name another server holds is not kept: the proxy says
// so, and once the name is free the next try serves it.
TEST_F(ProxyManagerTest, AFramePortWhoseNameIsTakenIsTriedAgain)
{
    ProxiedCamera proxied("W8");
    Proxy* proxy = proxied.proxy;
    ASSERT_NE(proxy, nullptr);
    const std::string port = proxied.FramePortName();
    auto squatter = std::make_unique<TestPeer>(port);
    ASSERT_TRUE(squatter->WaitUntilServing(2s));

    EXPECT_FALSE(proxy->CreateFramePort());
    EXPECT_FALSE(proxy->HasFramePort());
    EXPECT_TRUE(proxy->IsFramePortRefused());
    squatter.reset();
    EXPECT_TRUE(proxy->CreateFramePort());
    EXPECT_TRUE(proxy->HasFramePort());
    EXPECT_FALSE(proxy->IsFramePortRefused());
    EXPECT_TRUE(PortTransport::IsServed(port));
}

TEST(ProxyOpenedCamera, NeedsAModelNameAndASerialNumber)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> cameras;
        bool opened;
    };
    const Case cases[] = {{{}, false}, {{{"", "W1"}}, false}, {{{"Movrin Zarn W1", ""}}, false},
        {{{"", ""}, {"Movrin Zarn W1", "W1"}}, false}, {{{"Movrin Zarn W1", "W1"}}, true}};
    for (const Case& c : cases) {
        APIResponse response;
        response.set_response_code(APIResponse::SUCCESS);
        for (const auto& [model, serial] : c.cameras) {
            APICamera* camera = response.add_cameras();
            camera->set_model_name(model);
            camera->set_serial_number(serial);
        }
        const auto opened = Proxy::OpenedCamera(response);
        ASSERT_EQ(opened.has_value(), c.opened) << response.ShortDebugString();
        if (opened) {
            EXPECT_EQ(opened->modelName, "Movrin Zarn W1");
            EXPECT_EQ(opened->serialNumber, "W1");
        }
    }
}

} // namespace
