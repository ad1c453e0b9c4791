// A host's road to video, as the plug-in and the settings application meet
// the real service: a stream request, its App port and scene 0's channel.
#include "core/EventSender.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "imaging/Frame.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/ReceivedCommands.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIGlobalSettings;
using qvxapi::APIResponse;
using qvxapi::APIStreamRequest;
using qvxtest::Received;
using qvxtest::ServiceProcess;

namespace {

APIResponse Send(const APICommand& command)
{
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    return response;
}

APICommand HostCommand(APICommand::CommandType type, int32_t pid, const std::string& description = "")
{
    APICommand command;
    command.set_command_type(type);
    auto* request = command.add_stream_requests();
    request->set_host_pid(pid);
    if (!description.empty())
        request->set_host_description(description);
    return command;
}

// Reads frames newer than the last until `count` came, or gives up after `timeout`.
bool ReadNewFrames(FrameChannelReader& reader, int count, std::vector<uint8_t>* pixels,
    std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int read = 0;
    while (read < count && std::chrono::steady_clock::now() < deadline) {
        if (reader.Read(pixels, true))
            ++read;
        else
            std::this_thread::sleep_for(5ms);
    }
    return read == count;
}

// The settings application's stream-request event port, stalled: it takes each
// request and answers it only once let go, so that the service's event thread
// stays on the first one and what it queues meanwhile stays undelivered.
class StalledEventPeer {
public:
    StalledEventPeer()
    {
        port.SetLocalName(PortName(PortKind::kStreamRequestEvent));
        port.Listen([this](int32_t, const uint8_t* data, size_t length) {
            APICommand command;
            ParseMessage(command, data, length);
            std::unique_lock lock(mutex);
            const APIStreamRequest& request = command.stream_requests(0);
            told.push_back(APIStreamRequest::Event_Name(request.event()) + " "
                + std::to_string(request.host_pid()) + " " + request.host_description().substr(0, 8));
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            APIResponse response;
            response.set_response_code(APIResponse::SUCCESS);
            return std::optional(SerializeMessage(response));
        });
    }
    ~StalledEventPeer() { Release(); }

    bool WaitForTold(size_t count, std::chrono::seconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return told.size() >= count; });
    }
    std::vector<std::string> Told()
    {
        std::scoped_lock lock(mutex);
        return told;
    }
    void Release()
    {
        {
            std::scoped_lock lock(mutex);
            released = true;
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> told;
    bool released = false;
    // Last: the listener ends before the members above go.
    MessagePort port;
};

// The resident private memory of a process, heap and stacks, from /proc: the
// scene channels' shared memory, resident as their slots are first written, is
// not what an unbounded queue grows.
size_t ResidentAnonymousKiB(pid_t pid)
{
    return qvxtest::ProcessStatusKiB(pid, "RssAnon");
}

// The largest host description a peer may send, which each of its events copies.
std::string LongDescription(const std::string& name)
{
    return name + std::string(4096 - name.size(), '.');
}

// A service out of headless mode that logs warnings and errors only, so that
// what it logs of thousands of requests does not count in its memory.
std::unique_ptr<ServiceProcess> StartServiceForEvents()
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    qvxtest::LogEverything();
    auto service = std::make_unique<ServiceProcess>();
    if (!service->WaitUntilServing() || !qvxtest::LeaveHeadlessMode())
        return nullptr;
    APICommand get;
    get.set_command_type(APICommand::GLOBAL_SETTINGS_GET);
    APIResponse settings = Send(get);
    APICommand set;
    set.set_command_type(APICommand::GLOBAL_SETTINGS_SET);
    *set.mutable_global_settings() = settings.global_settings();
    set.mutable_global_settings()->set_log_level(APIGlobalSettings::LOG_LEVEL_WARNING);
    return Send(set).response_code() == APIResponse::SUCCESS ? std::move(service) : nullptr;
}

// Sends `command` `count` times with the pid counting up from `firstPid`
// (none when `firstPid` is 0); false unless every one was answered SUCCESS.
bool SendEach(APICommand command, int32_t firstPid, int count)
{
    for (int i = 0; i < count; ++i) {
        if (firstPid != 0)
            command.mutable_stream_requests(0)->set_host_pid(firstPid + i);
        if (Send(command).response_code() != APIResponse::SUCCESS)
            return false;
    }
    return true;
}

} // namespace

// With the settings application's event port stalled, hosts that came and
// went grew the service by 1.2-1.9 MiB/s without end: every create and destroy
// waited in the queue, sent at four a second. Now, once the queue has backed
// up, a request created and destroyed unseen is no news, memory stays put,
// and what the peer is told once it answers is in order: the request it held,
// what was queued before the backlog, then what still holds.
TEST(StreamRequestService, HostsComingAndGoingWhileTheEventPeerStallsAreForgotten)
{
    StalledEventPeer events;
    const std::unique_ptr<ServiceProcess> service = StartServiceForEvents();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, 4711, "first")).response_code(),
        APIResponse::SUCCESS);
    ASSERT_TRUE(events.WaitForTold(1, 10s));

    const auto comeAndGo = [](int count) {
        for (int i = 0; i < count; ++i) {
            const std::string description = LongDescription("host" + std::to_string(i));
            if (Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, 5000, description)).response_code()
                    != APIResponse::SUCCESS
                || Send(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 5000, description)).response_code()
                    != APIResponse::SUCCESS)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(comeAndGo(200));
    const size_t before = ResidentAnonymousKiB(service->Pid());
    // 4000 events of 4 KiB: about 17 MiB when each waits.
    ASSERT_TRUE(comeAndGo(2000));
    const size_t after = ResidentAnonymousKiB(service->Pid());
    if (qvxtest::kMemoryFiguresAreTrue) {
        EXPECT_LT(after, before + 4096) << before << " KiB before, " << after << " KiB after";
    }

    for (const auto& [type, pid, description] :
        std::vector<std::tuple<APICommand::CommandType, int32_t, const char*>>{
            {APICommand::STREAM_REQUEST_DESTROY, 12, "gone"},
            {APICommand::STREAM_REQUEST_CREATE, 11, "kept"},
            {APICommand::STREAM_REQUEST_CREATE, 13, "brief"},
            {APICommand::STREAM_REQUEST_DESTROY, 13, "brief"},
            {APICommand::STREAM_REQUEST_DESTROY, 12, "again"},
        })
        ASSERT_EQ(Send(HostCommand(type, pid, description)).response_code(), APIResponse::SUCCESS);
    // Until the queue backed up, every create and destroy waited to be told.
    std::vector<std::string> expected{"CREATED 4711 first"};
    for (size_t i = 0; i < EventSender::kMergeFrom / 2; ++i) {
        const std::string description = LongDescription("host" + std::to_string(i)).substr(0, 8);
        expected.push_back("CREATED 5000 " + description);
        expected.push_back("DESTROYED 5000 " + description);
    }
    expected.insert(expected.end(), {"CREATED 11 kept", "DESTROYED 12 again"});
    events.Release();
    ASSERT_TRUE(events.WaitForTold(expected.size(), 20s));
    // Queued after all the rest: once it is told, nothing else is left.
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, 14, "last")).response_code(),
        APIResponse::SUCCESS);
    expected.push_back("CREATED 14 last");
    ASSERT_TRUE(events.WaitForTold(expected.size(), 10s));
    EXPECT_EQ(events.Told(), expected);
}

// Destroy notices for thousands of hosts that never were cannot merge: past
// the bound the oldest go, with one warning, and memory stays put.
TEST(StreamRequestService, EventsThatCannotMergeStayWithinTheBoundWithOneWarning)
{
    const std::unique_ptr<ServiceProcess> service = StartServiceForEvents();
    ASSERT_NE(service, nullptr);
    const APICommand destroy = HostCommand(APICommand::STREAM_REQUEST_DESTROY, 1, LongDescription("ghost"));
    // Enough to fill the queue of 1024 however many the unserved port took.
    ASSERT_TRUE(SendEach(destroy, 100000, 1100));
    const size_t before = ResidentAnonymousKiB(service->Pid());
    // 3000 events of 4 KiB: about 13 MiB when each waits.
    ASSERT_TRUE(SendEach(destroy, 200000, 3000));
    const size_t after = ResidentAnonymousKiB(service->Pid());
    if (qvxtest::kMemoryFiguresAreTrue) {
        EXPECT_LT(after, before + 4096) << before << " KiB before, " << after << " KiB after";
    }
    const std::string warning = "EventSender::Enqueue: more than 1024 events waiting, dropping the oldest";
    const auto warnings = [&] {
        const std::vector<std::string> texts = qvxtest::ServiceLogTexts();
        return std::count(texts.begin(), texts.end(), warning);
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (warnings() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(warnings(), 1);
}

TEST(StreamRequestService, AHostIsToldItsSceneAndReadsItsFramesUntilItGoes)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    TestPeer events(PortName(PortKind::kStreamRequestEvent));
    TestPeer app(PortName(PortKind::kApp, "4711"));
    ASSERT_TRUE(app.WaitUntilServing(5s));
    APICommand leaveHeadless;
    leaveHeadless.set_command_type(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING);
    ASSERT_EQ(Send(leaveHeadless).response_code(), APIResponse::SUCCESS);

    const APIResponse created = Send(HostCommand(APICommand::STREAM_REQUEST_CREATE, 4711, "caphost"));
    ASSERT_EQ(created.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(created.scenes_size(), 1);
    EXPECT_EQ(created.scenes(0).id(), 0);
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_START_STREAM, 4711)).response_code(),
        APIResponse::SUCCESS);
    ASSERT_TRUE(app.WaitForRequests(1, 10s));
    EXPECT_EQ(Received(app), std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0"});

    // What the plug-in does on the activation: read scene 0's channel.
    FrameChannelReader reader;
    ASSERT_TRUE(reader.Open(0));
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ReadNewFrames(reader, 3, &pixels));
    EXPECT_EQ(reader.BytesPerPixel(), 4);
    EXPECT_EQ(pixels.size(), size_t(reader.Width()) * size_t(reader.Height()) * 4);
    // The scene without sources shows its status picture: not a blank frame.
    EXPECT_TRUE(
        std::any_of(pixels.begin(), pixels.end(), [](uint8_t byte) { return byte != 0 && byte != 255; }));

    APICommand setScene = HostCommand(APICommand::STREAM_REQUEST_SET_SCENE, 4711);
    setScene.add_scenes()->set_id(0);
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_MUTE, 4711)).response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_UNSET_SCENE, 4711)).response_code(),
        APIResponse::SUCCESS);
    ASSERT_EQ(Send(setScene).response_code(), APIResponse::SUCCESS);
    ASSERT_TRUE(app.WaitForRequests(4, 10s));
    ASSERT_EQ(Send(HostCommand(APICommand::STREAM_REQUEST_DESTROY, 4711, "caphost")).response_code(),
        APIResponse::SUCCESS);

    EXPECT_EQ(Received(app),
        (std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0", "STREAM_REQUEST_MUTE",
            "STREAM_REQUEST_DEACTIVATING", "STREAM_REQUEST_ACTIVATED 0", "STREAM_REQUEST_DEACTIVATING"}));
    ASSERT_TRUE(events.WaitForRequests(2, 10s));
    EXPECT_EQ(Received(events),
        (std::vector<std::string>{
            "STREAM_REQUEST_EVENT CREATED 4711 Zoom", "STREAM_REQUEST_EVENT DESTROYED 4711 Zoom"}));
}
