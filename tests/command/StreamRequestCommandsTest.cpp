// The stream-request commands as a plug-in and the settings application see
// them: the replies, the host's App and AppPreview ports, the settings
// application's StreamRequestEvent port and the log.
#include "command/APICommandManager.h"
#include "command/Validation.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "platform/PortServer.h"
#include "protobuf/MessageBytes.h"
#include "scene/Streamer.h"
#include "tests/command/CommandCalls.h"
#include "tests/support/FakeStreamedScene.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/HeldPorts.h"
#include "tests/support/LogTail.h"
#include "tests/support/ReceivedCommands.h"
#include "tests/support/StepClock.h"
#include "tests/support/WaitUntil.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIResponse;
using qvxapi::APIStreamRequest;
using qvxtest::FakeStreamedScene;
using qvxtest::Received;

namespace {

// Builds a command with exactly one stream request. Without a description the field is left unset,
// which is how the tests form a create command that is refused for lacking one.
APICommand Request(APICommand::CommandType type, int32_t pid, const std::string& description = "")
{
    APICommand command;
    command.set_command_type(type);
    APIStreamRequest* request = command.add_stream_requests();
    request->set_host_pid(pid);
    if (!description.empty())
        request->set_host_description(description);
    return command;
}

// Takes the command by value and returns it, so it can be wrapped around Request in one
// expression.
APICommand WithScene(APICommand command, int32_t sceneId)
{
    command.add_scenes()->set_id(sceneId);
    return command;
}

std::string AppPort(int32_t pid)
{
    return PortName(PortKind::kApp, std::to_string(pid));
}

// Both ends are included: AppPorts(2, 32) gives 31 names.
std::vector<std::string> AppPorts(int32_t firstPid, int32_t lastPid)
{
    std::vector<std::string> names;
    for (int32_t pid = firstPid; pid <= lastPid; ++pid)
        names.push_back(AppPort(pid));
    return names;
}

// Compares whole texts, so an expected text has to match a logged one from end to end.
bool Logged(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Runs a real manager against fake scenes and a peer on the event port. Members are destroyed in
// reverse order of declaration: the log and the manager go first, then the event peer, the scenes
// and the clock. A new member the manager uses has to be declared above it.
class StreamRequestCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GlobalSettings::Load(); // no file here: the built-in host names
        GlobalSettings::SetLogLevel(4, false);
        // These settings are static and outlast a test. Some tests change the headless mode or the
        // transition, so each starts from known values.
        GlobalSettings::SetHeadlessMode(false);
        GlobalSettings::SetTransition(0, false);
        GlobalSettings::SetTransitionLength(1000, false);
        // Static as well: tests that set 200 ms or 60 s would otherwise pass their limit on to the
        // next one.
        Streamer::SetNoticeLimit(Streamer::kDefaultNoticeLimit);
        // The event port has to be up before the first create, whose CREATED event the tests
        // count.
        ASSERT_TRUE(events.WaitUntilServing(5s));
        UseScenes({0, 2, 3});
    }

    // The scenes the manager finds by id from now on.
    void UseScenes(std::initializer_list<int32_t> ids)
    {
        // emplace keeps an entry that is already there, so a second call adds missing scenes and
        // leaves the others with their reference counts.
        for (const int32_t id : ids)
            scenes.emplace(id, std::make_unique<FakeStreamedScene>(id));
        // The lookup reads the map at each call, so erasing a scene takes effect without setting a
        // new lookup. An unknown id yields a null pointer, which the manager has to take as no
        // such scene.
        manager->SetSceneLookup([this](int32_t id) -> IStreamedScene* {
            const auto found = scenes.find(id);
            return found == scenes.end() ? nullptr : found->second.get();
        });
    }

    APIResponse Call(const APICommand& command) { return qvxtest::Call(*manager, command); }
    APIResponse::ResponseCode Code(const APICommand& command) { return Call(command).response_code(); }

    // Keeps the order of the reply, and the tests compare that order too.
    std::vector<int32_t> Listed(APICommand::CommandType type)
    {
        APICommand command;
        command.set_command_type(type);
        const APIResponse response = Call(command);
        std::vector<int32_t> pids;
        for (const APIStreamRequest& request : response.stream_requests())
            pids.push_back(request.host_pid());
        return pids;
    }

    // Outlives the manager's streamers; only tests that give it to the manager step it.
    qvxtest::StepClock passes;
    // Destroyed before the peers and scenes, as the service goes before its hosts.
    std::map<int32_t, std::unique_ptr<FakeStreamedScene>> scenes;
    TestPeer events{PortName(PortKind::kStreamRequestEvent)};
    // Held by pointer so that a test can destroy the manager in its middle with reset() and look
    // at what its peers heard.
    std::unique_ptr<APICommandManager> manager = std::make_unique<APICommandManager>();
    qvxtest::LogTail log;
};

} // namespace

// Creates one host while scene 0 is absent and one while it is there, then compares the replies,
// the three lists and the events.
TEST_F(StreamRequestCommandsTest, CreateNamesTheHostAttachesItToSceneZeroAndTellsTheSettingsApplication)
{
    // Without scene 0 the request waits unattached; the reply names scene 0 all the same.
    scenes.erase(0);
    // This name comes back unchanged in the event below, while caphost is replaced by the one in
    // the built-in table.
    const APIResponse unattached = Call(Request(APICommand::STREAM_REQUEST_CREATE, 99, "somehost"));
    EXPECT_EQ(unattached.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(unattached.scenes_size(), 1);
    EXPECT_EQ(unattached.scenes(0).id(), 0);
    // The reply carries the global transition: 0 and 1000 from SetUp come back as DIRECT and 1000,
    // the 1 and 1500 set below as CROSS_FADE and 1500.
    EXPECT_EQ(unattached.scenes(0).transition_type(), qvxapi::APIScene::DIRECT);
    EXPECT_EQ(unattached.scenes(0).transition_length(), 1000);

    // Bringing scene 0 back does not attach the waiting host 99, as the lists below show.
    UseScenes({0});
    GlobalSettings::SetTransition(1, false);
    GlobalSettings::SetTransitionLength(1500, false);
    log.NewTexts();
    const APIResponse created = Call(Request(APICommand::STREAM_REQUEST_CREATE, 4711, "caphost"));
    EXPECT_EQ(created.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(created.scenes_size(), 1);
    EXPECT_EQ(created.scenes(0).id(), 0);
    EXPECT_EQ(created.scenes(0).transition_type(), qvxapi::APIScene::CROSS_FADE);
    EXPECT_EQ(created.scenes(0).transition_length(), 1500);
    EXPECT_TRUE(Logged(log.NewTexts(), "SetHostDescription: setting host description to Zoom"));
    // Two requests exist but one reference is held, because host 99 was never attached.
    EXPECT_EQ(scenes[0]->streamRefs, 1);

    // The full list is in order of creation. Each request is also in one of the other two: active
    // when it has a scene, available when it has none.
    EXPECT_EQ(Listed(APICommand::STREAM_REQUEST_GET_ALL_LIST), (std::vector<int32_t>{99, 4711}));
    EXPECT_EQ(Listed(APICommand::STREAM_REQUEST_GET_ACTIVE_LIST), std::vector<int32_t>{4711});
    EXPECT_EQ(Listed(APICommand::STREAM_REQUEST_GET_AVAILABLE_LIST), std::vector<int32_t>{99});
    APICommand all;
    all.set_command_type(APICommand::STREAM_REQUEST_GET_ALL_LIST);
    const APIResponse listed = Call(all);
    ASSERT_EQ(listed.stream_requests_size(), 2);
    // Index 1 is host 4711, created after 99. The list shows the replaced name, not the one the
    // host sent.
    EXPECT_EQ(listed.stream_requests(1).host_description(), "Zoom");

    ASSERT_TRUE(events.WaitForRequests(2, 5s));
    EXPECT_EQ(Received(events),
        (std::vector<std::string>{
            "STREAM_REQUEST_EVENT CREATED 99 somehost", "STREAM_REQUEST_EVENT CREATED 4711 Zoom"}));
}

// Takes one host from creation to destruction and compares the full message sequence on both its
// ports.
TEST_F(StreamRequestCommandsTest, EveryStepOfAHostsStreamReachesItsPortsInOrder)
{
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 4711, "caphost")), APIResponse::SUCCESS);
    // Both starts succeed although nobody serves the host's ports yet.
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_STREAM, 4711)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_PREVIEW, 4711)), APIResponse::SUCCESS);
    // The plug-in serves its ports only now: each hears the scene once.
    TestPeer app(PortName(PortKind::kApp, "4711"));
    TestPeer preview(PortName(PortKind::kAppPreview, "4711"));
    // Each port has to have heard scene 0 before the scene changes, so that the activation for
    // scene 0 comes first in both records.
    ASSERT_TRUE(app.WaitForRequests(1, 5s));
    ASSERT_TRUE(preview.WaitForRequests(1, 5s));

    EXPECT_EQ(Code(WithScene(Request(APICommand::STREAM_REQUEST_SET_SCENE, 4711), 2)), APIResponse::SUCCESS);
    ASSERT_TRUE(app.WaitForRequests(2, 5s));
    ASSERT_TRUE(preview.WaitForRequests(2, 5s));
    log.NewTexts();
    // Setting the same scene again succeeds but sends nothing: ACTIVATED 2 appears once in each
    // list below.
    EXPECT_EQ(Code(WithScene(Request(APICommand::STREAM_REQUEST_SET_SCENE, 4711), 2)), APIResponse::SUCCESS);
    EXPECT_TRUE(Logged(log.NewTexts(), "SetStreamRequestScene: app already assigned to this scene"));
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_MUTE, 4711)), APIResponse::SUCCESS);
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_UNMUTE, 4711)), APIResponse::SUCCESS);
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_UNSET_SCENE, 4711)), APIResponse::SUCCESS);
    EXPECT_EQ(Code(WithScene(Request(APICommand::STREAM_REQUEST_SET_SCENE, 4711), 3)), APIResponse::SUCCESS);
    // The app port has two activations, then mute, unmute, deactivating and the activation of
    // scene 3, which makes six. The preview port is not told of muting, so it stands at four.
    ASSERT_TRUE(app.WaitForRequests(6, 5s));
    ASSERT_TRUE(preview.WaitForRequests(4, 5s));
    // Stopping the preview brings the preview port its last DEACTIVATING, and destroying the
    // request brings the app port its own. Neither is waited for, so both have to be delivered
    // before the commands return.
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_STOP_PREVIEW, 4711)), APIResponse::SUCCESS);
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_DESTROY, 4711, "caphost")), APIResponse::SUCCESS);

    EXPECT_EQ(Received(app),
        (std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0", "STREAM_REQUEST_ACTIVATED 2",
            "STREAM_REQUEST_MUTE", "STREAM_REQUEST_UNMUTE", "STREAM_REQUEST_DEACTIVATING",
            "STREAM_REQUEST_ACTIVATED 3", "STREAM_REQUEST_DEACTIVATING"}));
    EXPECT_EQ(Received(preview),
        (std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0", "STREAM_REQUEST_ACTIVATED 2",
            "STREAM_REQUEST_DEACTIVATING", "STREAM_REQUEST_ACTIVATED 3", "STREAM_REQUEST_DEACTIVATING"}));
    // The request went from scene 0 to 2, to none and to 3, and each scene has to have its
    // reference back.
    for (const auto& [id, scene] : scenes)
        EXPECT_EQ(scene->streamRefs, 0) << "scene " << id;
    ASSERT_TRUE(events.WaitForRequests(2, 5s));
    // The destroy command named caphost, yet the event carries the name stored at creation.
    EXPECT_EQ(Received(events),
        (std::vector<std::string>{
            "STREAM_REQUEST_EVENT CREATED 4711 Zoom", "STREAM_REQUEST_EVENT DESTROYED 4711 Zoom"}));
}

TEST_F(StreamRequestCommandsTest, AGoingHostHearsItOnItsAppPortBeforeItsPreviewPort)
{
    // Both ports of the host write into one record, so their order shows.
    std::mutex mutex;
    // The port handlers append to this while the test reads it, so each access takes the mutex.
    std::vector<std::string> heard;
    // Returns a copy made under the lock, so the caller can look through it while handlers go on
    // appending.
    const auto heardNow = [&] {
        std::scoped_lock lock(mutex);
        return heard;
    };
    // Returns whether the port came up in time. The handler outlives this call, so it captures
    // kind by value; a reference to the parameter would dangle.
    const auto serve = [&](MessagePort& port, const char* kind) {
        port.SetLocalName(PortName(kind, "4711"));
        port.Listen([&, kind](int32_t, const uint8_t* data, size_t length) -> TestPeer::Reply {
            APICommand command;
            // A message that does not parse is answered as well but leaves no entry.
            if (ParseMessage(command, data, length)) {
                std::scoped_lock lock(mutex);
                heard.push_back(
                    std::string(kind) + " " + APICommand::CommandType_Name(command.command_type()));
            }
            // Each message gets a proper SUCCESS reply, so the sender is not left waiting for an
            // answer.
            APIResponse success;
            success.set_response_code(APIResponse::SUCCESS);
            return SerializeMessage(success);
        });
        return WaitUntilServed(port.LocalName(), 5s);
    };
    // Declared after the mutex and the record, so the ports are destroyed before what their
    // handlers write to.
    MessagePort app, preview;
    ASSERT_TRUE(serve(app, PortKind::kApp));
    ASSERT_TRUE(serve(preview, PortKind::kAppPreview));

    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 4711, "caphost")), APIResponse::SUCCESS);
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_STREAM, 4711)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_PREVIEW, 4711)), APIResponse::SUCCESS);
    // The result is dropped because the count is asserted next, which reports how many messages
    // came.
    qvxtest::WaitUntil([&] { return heardNow().size() >= 2; });
    ASSERT_EQ(heardNow().size(), 2u);
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_DESTROY, 4711)), APIResponse::SUCCESS);
    const auto all = heardNow();
    // The first two entries are the activations, whose order between the ports does not matter
    // here. The comparison starts behind them.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()),
        (std::vector<std::string>{
            "App STREAM_REQUEST_DEACTIVATING", "AppPreview STREAM_REQUEST_DEACTIVATING"}));
}

// Fills the table, then checks the refusal of one host too many, of a pid already held, and the
// reuse of a freed place.
TEST_F(StreamRequestCommandsTest, HoldsThirtyTwoHostsEachOnce)
{
    for (int32_t pid = 1; pid <= 32; ++pid)
        ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, pid, "host")), APIResponse::SUCCESS);
    log.NewTexts();
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 33, "host")), APIResponse::ERROR);
    auto texts = log.NewTexts();
    // A refused create logs two texts, first the particular reason and then the general failure.
    EXPECT_TRUE(Logged(texts, "CreateStreamRequest: maximum number of stream requests reached"));
    EXPECT_TRUE(Logged(texts, "CreateStreamRequest: unable to create stream request"));

    // With host 7 gone there are 31 requests, so the refusal of pid 5 that follows comes from the
    // duplicate and not from a full table.
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_DESTROY, 7)), APIResponse::SUCCESS);
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 5, "other")), APIResponse::ERROR);
    texts = log.NewTexts();
    EXPECT_TRUE(Logged(texts, "CreateStreamRequest: stream request 5 already exists"));
    EXPECT_TRUE(Logged(texts, "CreateStreamRequest: unable to create stream request"));
    // The same pid that was refused above now fits, bringing the count back to 32.
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 33, "host")), APIResponse::SUCCESS);

    const auto pids = Listed(APICommand::STREAM_REQUEST_GET_ALL_LIST);
    EXPECT_EQ(pids.size(), 32u);
    // The refused duplicate neither added a second entry nor removed the first.
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 5), 1);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 7), 0);
    // The new request goes to the end of the list and does not take the position host 7 had.
    EXPECT_EQ(pids.back(), 33);
    // Refused creates hold no reference: 32 hosts, less host 7, plus host 33 makes 32 again.
    EXPECT_EQ(scenes[0]->streamRefs, 32);
}

TEST_F(StreamRequestCommandsTest, RefusesWhatItCannotReadAndAnswersForHostsItDoesNotKnow)
{
    // One command with its expected answer and log text. A null text means that the log is not
    // checked.
    struct Case {
        APICommand command;
        APIResponse::ResponseCode code;
        const char* logged;
    };
    // One byte over the limit, which is enough for the create command to be refused.
    const std::string longName(kMaxPeerTextBytes + 1, 'x');
    const char* invalidRequest = "ValidateStreamRequest: invalid stream request command";
    // Has no stream request element at all, unlike the commands built by Request.
    APICommand noElement;
    noElement.set_command_type(APICommand::STREAM_REQUEST_DESTROY);
    // The first seven are refused by validation, before any host is looked up. The rest are well
    // formed but name a host that does not exist: destroy and stop stream succeed all the same,
    // the others answer ERROR with a text of their own.
    const Case cases[] = {
        {Request(APICommand::STREAM_REQUEST_CREATE, 1234), APIResponse::ERROR_INVALID_COMMAND,
            invalidRequest},
        {Request(APICommand::STREAM_REQUEST_CREATE, 0, "host"), APIResponse::ERROR_INVALID_COMMAND,
            invalidRequest},
        {Request(APICommand::STREAM_REQUEST_CREATE, 1234, longName), APIResponse::ERROR_INVALID_COMMAND,
            invalidRequest},
        {Request(APICommand::STREAM_REQUEST_DESTROY, 0), APIResponse::ERROR_INVALID_COMMAND, invalidRequest},
        {noElement, APIResponse::ERROR_INVALID_COMMAND, invalidRequest},
        {WithScene(Request(APICommand::STREAM_REQUEST_SET_SCENE, 1234), 32),
            APIResponse::ERROR_INVALID_COMMAND, "ValidateScene: invalid scene command"},
        {Request(APICommand::STREAM_REQUEST_SET_SCENE, 1234), APIResponse::ERROR_INVALID_COMMAND,
            "ValidateScene: invalid scene command"},
        {Request(APICommand::STREAM_REQUEST_DESTROY, 1234), APIResponse::SUCCESS, nullptr},
        {Request(APICommand::STREAM_REQUEST_STOP_STREAM, 1234), APIResponse::SUCCESS, nullptr},
        {WithScene(Request(APICommand::STREAM_REQUEST_SET_SCENE, 1234), 2), APIResponse::ERROR,
            "SetStreamRequestScene: unable to find stream request"},
        {Request(APICommand::STREAM_REQUEST_UNSET_SCENE, 1234), APIResponse::ERROR,
            "UnsetStreamRequestScene: unable to find stream request"},
        {Request(APICommand::STREAM_REQUEST_START_STREAM, 1234), APIResponse::ERROR,
            "StartStreamRequestStream: unable to find stream request"},
        {Request(APICommand::STREAM_REQUEST_START_PREVIEW, 1234), APIResponse::ERROR,
            "StartStreamRequestPreview: unable to find stream request"},
        {Request(APICommand::STREAM_REQUEST_STOP_PREVIEW, 1234), APIResponse::ERROR,
            "StopStreamRequestPreview: unable to find stream request"},
        {Request(APICommand::STREAM_REQUEST_MUTE, 1234), APIResponse::ERROR,
            "StreamRequestMute: unable to find stream request"},
        {Request(APICommand::STREAM_REQUEST_UNMUTE, 1234), APIResponse::ERROR,
            "StreamRequestUnmute: unable to find stream request"},
    };
    for (const Case& c : cases) {
        // Adds the command's name to a failure message, since all cases share the same checks.
        SCOPED_TRACE(APICommand::CommandType_Name(c.command.command_type()));
        log.NewTexts();
        EXPECT_EQ(Code(c.command), c.code);
        if (c.logged != nullptr) {
            EXPECT_TRUE(Logged(log.NewTexts(), c.logged));
        }
    }
    // A known host on a scene that does not exist keeps its scene.
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 4711, "host")), APIResponse::SUCCESS);
    log.NewTexts();
    // Scene 9 passes validation, unlike 32 above, and fails in the lookup. That is why the answer
    // is ERROR and not ERROR_INVALID_COMMAND.
    EXPECT_EQ(Code(WithScene(Request(APICommand::STREAM_REQUEST_SET_SCENE, 4711), 9)), APIResponse::ERROR);
    EXPECT_TRUE(Logged(log.NewTexts(), "SetStreamRequestScene: unable to find scene"));
    // The host is still active, so the failed change did not detach it from scene 0.
    EXPECT_EQ(Listed(APICommand::STREAM_REQUEST_GET_ACTIVE_LIST), std::vector<int32_t>{4711});

    // The destroys of unknown hosts are told all the same.
    ASSERT_TRUE(events.WaitForRequests(3, 5s));
    // Of the commands for host 1234 only the destroy and the stop succeed, and each sends a
    // DESTROYED event. The name after the pid is blank because no request was there to supply one.
    // The destroys refused by validation send nothing.
    EXPECT_EQ(Received(events),
        (std::vector<std::string>{"STREAM_REQUEST_EVENT DESTROYED 1234 ",
            "STREAM_REQUEST_EVENT DESTROYED 1234 ", "STREAM_REQUEST_EVENT CREATED 4711 host"}));
}

// Destroying all requests at once empties the list and frees the scene, but unlike a single
// destroy it sends no DESTROYED events.
TEST_F(StreamRequestCommandsTest, DestroyAllTellsTheSettingsApplicationNothing)
{
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 1, "one")), APIResponse::SUCCESS);
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 2, "two")), APIResponse::SUCCESS);
    APICommand destroyAll;
    destroyAll.set_command_type(APICommand::STREAM_REQUEST_DESTROY_ALL);
    EXPECT_EQ(Code(destroyAll), APIResponse::SUCCESS);
    EXPECT_TRUE(Listed(APICommand::STREAM_REQUEST_GET_ALL_LIST).empty());
    // Both hosts were attached to scene 0, so two references had to be given back.
    EXPECT_EQ(scenes[0]->streamRefs, 0);
    // A later event shows that nothing came between.
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 3, "three")), APIResponse::SUCCESS);
    ASSERT_TRUE(events.WaitForRequests(3, 5s));
    EXPECT_EQ(Received(events),
        (std::vector<std::string>{"STREAM_REQUEST_EVENT CREATED 1 one", "STREAM_REQUEST_EVENT CREATED 2 two",
            "STREAM_REQUEST_EVENT CREATED 3 three"}));
}

// A create that fails in headless mode has to undo its own request and leave those made before it.
TEST_F(StreamRequestCommandsTest, AFailedHeadlessCreateTakesOnlyItsOwnRequestAway)
{
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 1, "one")), APIResponse::SUCCESS);
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 2, "two")), APIResponse::SUCCESS);
    GlobalSettings::SetHeadlessMode(true);
    log.NewTexts();
    {
        // Scene 0's frame channel cannot be made, so the headless start fails.
        const qvxtest::FileSizeLimit limit(1 << 20);
        // The limit lasts until the closing brace, so it covers this create and nothing after it.
        EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 3, "three")), APIResponse::ERROR);
    }
    EXPECT_TRUE(Logged(log.NewTexts(), "CreateStreamRequest: unable to start headless mode streaming"));
    GlobalSettings::SetHeadlessMode(false);
    // Host 3 had been refused after its request was begun: it must not stay in the list, and hosts
    // 1 and 2 must.
    EXPECT_EQ(Listed(APICommand::STREAM_REQUEST_GET_ALL_LIST), (std::vector<int32_t>{1, 2}));

    // The last host going while headless takes everything with it.
    GlobalSettings::SetHeadlessMode(true);
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_DESTROY, 1)), APIResponse::SUCCESS);
    EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_DESTROY, 2)), APIResponse::SUCCESS);
    {
        const qvxtest::FileSizeLimit limit(1 << 20);
        // Fails again, this time with no other host around, so the list has to end up empty.
        EXPECT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 4, "four")), APIResponse::ERROR);
    }
    GlobalSettings::SetHeadlessMode(false);
    EXPECT_TRUE(Listed(APICommand::STREAM_REQUEST_GET_ALL_LIST).empty());
}

// Of the two hosts one is streaming and one is not, which shows what each is told when the manager
// is destroyed.
TEST_F(StreamRequestCommandsTest, ShutdownTellsEveryHostBeforeItGoes)
{
    TestPeer first(PortName(PortKind::kApp, "1"));
    TestPeer second(PortName(PortKind::kApp, "2"));
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 1, "one")), APIResponse::SUCCESS);
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, 2, "two")), APIResponse::SUCCESS);
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_STREAM, 1)), APIResponse::SUCCESS);
    // Waits for the activation so that it stands in the record before the shutdown begins.
    ASSERT_TRUE(first.WaitForRequests(1, 5s));
    // Destroys the manager here, while both peers still serve. Left to the fixture it would go
    // after these local peers, and the notices would find nobody.
    manager.reset();
    // The streaming host hears of the shutdown first and of its deactivation after that.
    EXPECT_EQ(Received(first),
        (std::vector<std::string>{"STREAM_REQUEST_ACTIVATED 0", "STREAM_REQUEST_NOTIFY_SHUTTING_DOWN",
            "STREAM_REQUEST_DEACTIVATING"}));
    // This host never started a stream, so there is nothing to deactivate and the notice is all it
    // gets.
    EXPECT_EQ(Received(second), std::vector<std::string>{"STREAM_REQUEST_NOTIFY_SHUTTING_DOWN"});
    EXPECT_EQ(scenes[0]->streamRefs, 0);
}

// Checks single commands by the time they take, and the shutdown by how many notices are under way
// at once.
TEST_F(StreamRequestCommandsTest, HostsThatNeverAnswerHoldNoCommandAndNoShutdown)
{
    // Short, so that the commands timed below give up on their silent hosts soon.
    Streamer::SetNoticeLimit(200ms);
    // Uses the steady clock, which changes to the system time do not affect.
    const auto timed = [](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start;
    };
    // Ports that take connections and never read them.
    std::vector<PortServer> stalled(32);
    for (int32_t pid = 1; pid <= 32; ++pid) {
        // Each name is claimed before its host is created, so whatever the manager sends there
        // reaches a port that does not answer.
        ASSERT_TRUE(stalled[size_t(pid - 1)].Claim(AppPort(pid)));
        ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, pid, "host")), APIResponse::SUCCESS);
    }
    // The first activation waits for an answer when the destroy comes. Each
    // bound is far below the ports' own 30 s time-outs, which would hold the
    // command without the notice limit.
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_STREAM, 1)), APIResponse::SUCCESS);
    // The answer is dropped because only the time counts here. 15 s is half of the ports' own
    // time-out and leaves a slow machine plenty of room over 200 ms.
    EXPECT_LT(timed([&] { Code(Request(APICommand::STREAM_REQUEST_DESTROY, 1)); }), 15s);
    EXPECT_LT(timed([&] { Code(Request(APICommand::STREAM_REQUEST_MUTE, 2)); }), 15s);

    // Each shutdown notice waits at most the notice limit, and the thirty-one
    // wait side by side: all are in flight at once. The limit is longer than
    // the wait here, so notices sent in turn could not be.
    stalled.clear();
    // Host 1 was destroyed above, so 31 hosts are left, from 2 to 32.
    qvxtest::HeldPorts hosts(AppPorts(2, 32));
    ASSERT_TRUE(hosts.WaitUntilServing(5s));
    // Has to be set before the reset below. Sent in turn, the second notice would start after up
    // to 60 s, past the 30 s allowed for all 31 to be held.
    Streamer::SetNoticeLimit(60s);
    EXPECT_TRUE(hosts.HeldAtOnce(
        31, [&] { manager.reset(); }, 30s));
}

// The same question for a scene that ends: 32 streaming hosts answer their activation and then
// fall silent.
TEST_F(StreamRequestCommandsTest, HostsThatStoppedAnsweringDoNotHoldTheirScenesEnd)
{
    Streamer::SetNoticeLimit(200ms);
    std::vector<std::unique_ptr<TestPeer>> hosts;
    for (int32_t pid = 1; pid <= 32; ++pid) {
        // These peers do answer, so that each stream is properly activated before its host stops
        // responding.
        hosts.push_back(std::make_unique<TestPeer>(AppPort(pid)));
        ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, pid, "host")), APIResponse::SUCCESS);
        ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_STREAM, pid)), APIResponse::SUCCESS);
    }
    // Without this wait a peer could be taken down below before its activation arrived.
    for (const auto& host : hosts)
        ASSERT_TRUE(host->WaitForRequests(1, 5s));
    // Every host was given scene 0, and now takes the deactivation and does not answer.
    hosts.clear();
    qvxtest::HeldPorts stopped(AppPorts(1, 32));
    ASSERT_TRUE(stopped.WaitUntilServing(5s));

    // Thirty-two deactivations, each of at most the notice limit, wait side
    // by side: all are in flight at once. The limit is longer than the wait
    // here, so deactivations sent in turn could not be.
    Streamer::SetNoticeLimit(60s);
    EXPECT_TRUE(stopped.HeldAtOnce(
        32, [&] { manager->DetachStreamRequestsFromScene(0); }, 30s));
    // All 32 references are given back although no host answered its deactivation.
    EXPECT_EQ(scenes[0]->streamRefs, 0);
}

// Follows the count of running streams through its highest value: a stream that ended but stayed
// in the count would push it above 2.
TEST_F(StreamRequestCommandsTest, EveryCountedStreamStartEndsWithItsRequest)
{
    // No pass time goes by: however slow the machine, the streams last no whole second.
    manager->SetStreamRequestClock(passes.PassClock());
    APICommand stats;
    stats.set_command_type(APICommand::ANALYTICS_GET_STATS);
    for (const int32_t pid : {1, 2}) {
        ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, pid, "host")), APIResponse::SUCCESS);
        ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_STREAM, pid)), APIResponse::SUCCESS);
    }
    // A second start of a running stream is not counted.
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_STREAM, 2)), APIResponse::SUCCESS);
    // Three starts were sent but two streams run. Counting the repeated start of host 2 would give
    // 3.
    EXPECT_EQ(Call(stats).analytics().max_num_simultaneous_channels(), 2);

    // Ended within a second, both leave the running count.
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_DESTROY, 1)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_STOP_STREAM, 2)), APIResponse::SUCCESS);
    for (const int32_t pid : {3, 4}) {
        ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, pid, "host")), APIResponse::SUCCESS);
        ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_START_STREAM, pid)), APIResponse::SUCCESS);
    }
    // Hosts 3 and 4 bring the running count from 0 back to 2. Had one of the ended streams stayed
    // in it, the maximum would be 3, and with both it would be 4.
    EXPECT_EQ(Call(stats).analytics().max_num_simultaneous_channels(), 2);
    // Streams that last no whole second are not added to the total.
    EXPECT_EQ(Call(stats).analytics().total_streams(), 0);
}

// Spreads three hosts over two scenes and detaches one scene, which must not touch the host on the
// other.
TEST_F(StreamRequestCommandsTest, ADestroyedSceneLetsGoOfItsRequestsOnly)
{
    for (const int32_t pid : {1, 2, 3})
        ASSERT_EQ(Code(Request(APICommand::STREAM_REQUEST_CREATE, pid, "host")), APIResponse::SUCCESS);
    // All three start on scene 0. Hosts 1 and 2 move to scene 2 and host 3 to scene 3.
    ASSERT_EQ(Code(WithScene(Request(APICommand::STREAM_REQUEST_SET_SCENE, 1), 2)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(WithScene(Request(APICommand::STREAM_REQUEST_SET_SCENE, 2), 2)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(WithScene(Request(APICommand::STREAM_REQUEST_SET_SCENE, 3), 3)), APIResponse::SUCCESS);
    // Acts on the requests alone: the fake scene 2 stays in the map, so its count can still be
    // read.
    manager->DetachStreamRequestsFromScene(2);
    EXPECT_EQ(scenes[2]->streamRefs, 0);
    EXPECT_EQ(scenes[3]->streamRefs, 1);
    // The detached requests are not destroyed. They wait without a scene and can be given another
    // one.
    EXPECT_EQ(Listed(APICommand::STREAM_REQUEST_GET_AVAILABLE_LIST), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(Listed(APICommand::STREAM_REQUEST_GET_ACTIVE_LIST), std::vector<int32_t>{3});
}
