// Streamers as their peers see them: what arrives on a served port, in which
// order, how long a peer that never answers can hold a caller, and the seconds
// an App streamer counts on a fake clock.
#include "scene/Streamer.h"

#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "imaging/FrameRing.h"
#include "platform/PortServer.h"
#include "platform/PortTransport.h"
#include "scene/RawFrameMessage.h"
#include "tests/support/FakeStreamedScene.h"
#include "tests/support/HeldPorts.h"
#include "tests/support/StepClock.h"
#include "tests/support/WaitUntil.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using Clock = Streamer::Clock;
using qvxtest::StepClock;
using qvxtest::WaitUntil;

namespace {

using FakeScene = qvxtest::FakeStreamedScene;

// A camera as its preview streamer sees it: a frame ring it pushes into.
class FakeCamera : public IFrameSource {
public:
    std::string GetId() override { return "cam1"; }
    bool IsSingleFrame() override { return false; }
    bool IsWatermark() override { return false; }
    bool IsScreenCapture() override { return false; }
    // Counts a call only when the ring had a frame to lend, so polls that find nothing new leave
    // `acquired` alone and it can be compared with the number of frames pushed.
    FrameLoan AcquireFrame(int32_t* lastIndex, bool onlyNew) override
    {
        FrameLoan frame = ring.AcquireFrame(lastIndex, onlyNew);
        acquired += frame ? 1 : 0;
        return frame;
    }
    KETA::ImageFormat GetFormat() override { return format; }
    int32_t GetFps() override { return 30; }
    int32_t GetSourceType() override { return int32_t(FrameSourceType::Camera); }

    // A 3 x 2 RGBA frame with 16-byte rows, every byte `value`; false when
    // its slot was still lent.
    bool Push(uint8_t value)
    {
        // Three RGBA pixels fill 12 of a row's 16 bytes, so 4 bytes of padding follow them; two
        // rows of 16 make the 32 bytes allocated and filled, padding included.
        auto frame = std::make_unique<Frame>();
        frame->SetWidth(3);
        frame->SetHeight(2);
        frame->SetBytesPerPixel(4);
        frame->SetStride(16);
        frame->Allocate(32);
        std::fill(frame->GetData(), frame->GetData() + 32, value);
        return ring.PushFrame(std::move(frame));
    }

    FrameRing ring;
    // Atomic because the streamer's passes raise it on their own thread while the test reads it.
    std::atomic<int> acquired{0};
};

// The command types in the order the peer lists them, so one comparison checks order, number and
// kind at once.
std::vector<APICommand::CommandType> Types(const TestPeer& peer)
{
    std::vector<APICommand::CommandType> types;
    for (const APICommand& command : peer.Commands())
        types.push_back(command.command_type());
    return types;
}

// Skips other commands and also an activation that does not carry exactly one scene; a malformed
// activation therefore shows up as a missing id.
std::vector<int32_t> ActivatedIds(const TestPeer& peer)
{
    std::vector<int32_t> ids;
    for (const APICommand& command : peer.Commands()) {
        if (command.command_type() == APICommand::STREAM_REQUEST_ACTIVATED && command.scenes_size() == 1)
            ids.push_back(command.scenes(0).id());
    }
    return ids;
}

class StreamerTest : public ::testing::Test {
protected:
    // These settings belong to the whole process, and tests here change them: the announcement
    // test sets transitions, two others shorten the notice limit. Setting them before each test
    // keeps one test's values out of the next.
    void SetUp() override
    {
        GlobalSettings::SetTransition(0, false);
        GlobalSettings::SetTransitionLength(1000, false);
        Streamer::SetNoticeLimit(Streamer::kDefaultNoticeLimit);
    }
    void TearDown() override { clock.Release(); }

    // As a fixture member it outlives the streamers that are locals of a test body, whose passes
    // still use it until they are destroyed.
    StepClock clock;
};

} // namespace

// Walks three kinds through the same steps. The transition setting must come out as the matching
// type, 0 as DIRECT and 1 as CROSS_FADE, and the length must arrive unchanged.
TEST_F(StreamerTest, AnnouncesItsSceneOnceOnTheKindsPort)
{
    struct Case {
        StreamerKind kind;
        const char* id;
        const char* portKind;
        int32_t transition;
        qvxapi::APIScene::TransitionType expectedType;
        int32_t length;
    };
    const Case cases[] = {
        {StreamerKind::App, "4711", PortKind::kApp, 0, qvxapi::APIScene::DIRECT, 1000},
        {StreamerKind::AppPreview, "4711", PortKind::kAppPreview, 1, qvxapi::APIScene::CROSS_FADE, 1500},
        {StreamerKind::ScenePreview, "2", PortKind::kScenePreview, 0, qvxapi::APIScene::DIRECT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portKind);
        // Set before the streamer starts, because its first pass may already build the
        // announcement from these values.
        GlobalSettings::SetTransition(c.transition, false);
        GlobalSettings::SetTransitionLength(c.length, false);
        TestPeer peer(PortName(c.portKind, c.id));
        // The port must be served before the start, so that the announcement can succeed at the
        // first attempt and the count below is not blurred by failed ones.
        ASSERT_TRUE(peer.WaitUntilServing(5s));
        FakeScene scene(2);
        StepClock passes;
        Streamer streamer(passes.PassClock());
        streamer.SetKind(c.kind);
        streamer.SetId(c.id);
        EXPECT_EQ(streamer.GetPortName(), PortName(c.portKind, c.id));
        streamer.SetSource(&scene);
        ASSERT_TRUE(streamer.Start());
        // A second start of a running streamer is refused; the first one goes on undisturbed, as
        // the single announcement below shows.
        EXPECT_FALSE(streamer.Start());
        ASSERT_TRUE(passes.Step(5));
        const auto commands = peer.Commands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].command_type(), APICommand::STREAM_REQUEST_ACTIVATED);
        ASSERT_EQ(commands[0].scenes_size(), 1);
        EXPECT_EQ(commands[0].scenes(0).id(), 2);
        EXPECT_EQ(commands[0].scenes(0).transition_type(), c.expectedType);
        // The last case sends a length of 0, which the getter alone could not tell from a field
        // that was never set.
        ASSERT_TRUE(commands[0].scenes(0).has_transition_length());
        EXPECT_EQ(commands[0].scenes(0).transition_length(), c.length);
        EXPECT_TRUE(streamer.IsActivated());
        // Locals are destroyed in reverse order, so the streamer goes before its clock, scene and
        // peer. Releasing the clock first leaves no pass waiting for a step while the streamer
        // ends.
        passes.Release();
    }
}

TEST_F(StreamerTest, AnnouncesOnceWhenThePortIsServedLate)
{
    // Scene id 0 is an ordinary id: it must be announced like any other and not be taken for "no
    // scene".
    FakeScene scene(0);
    Streamer streamer(clock.PassClock());
    streamer.SetId("4711");
    streamer.SetSource(&scene);
    ASSERT_TRUE(streamer.Start());
    // Nobody serves the port during these passes. A failed delivery must leave the streamer not
    // activated, since that is what makes later passes try again.
    ASSERT_TRUE(clock.Step(5));
    EXPECT_FALSE(streamer.IsActivated());

    TestPeer peer(PortName(PortKind::kApp, "4711"));
    ASSERT_TRUE(peer.WaitUntilServing(5s));
    ASSERT_TRUE(clock.Step(5));
    EXPECT_EQ(ActivatedIds(peer), std::vector<int32_t>{0});
    // Five more passes with the announcement delivered must add nothing, so the peer still holds
    // one command.
    ASSERT_TRUE(clock.Step(5));
    EXPECT_EQ(peer.Commands().size(), 1u);
}

TEST_F(StreamerTest, SceneChangesReachThePeerAndOnlyAGivenSceneIsTakenBack)
{
    TestPeer peer(PortName(PortKind::kApp, "4711"));
    ASSERT_TRUE(peer.WaitUntilServing(5s));
    FakeScene two(2), three(3);
    Streamer streamer(clock.PassClock());
    streamer.SetId("4711");
    streamer.SetSource(&two);
    ASSERT_TRUE(streamer.Start());
    ASSERT_TRUE(clock.Step(1));

    // Changing the source comes first, then clearing the flag makes the next pass announce it. The
    // other way round, a pass in between could announce the old scene again and set the flag, and
    // the new scene would stay unannounced.
    streamer.SetSource(&three);
    streamer.SetActivated(false);
    ASSERT_TRUE(clock.Step(2));
    EXPECT_EQ(ActivatedIds(peer), (std::vector<int32_t>{2, 3}));

    // With no source left, the passes stepped after Deactivate have nothing to announce, so the
    // deactivation stays the last command.
    streamer.SetSource(nullptr);
    streamer.Deactivate();
    ASSERT_TRUE(clock.Step(2));
    clock.Release();
    EXPECT_TRUE(streamer.Stop());
    EXPECT_FALSE(streamer.Stop());
    // One deactivation: Stop has nothing left to take back.
    EXPECT_EQ(Types(peer),
        (std::vector<APICommand::CommandType>{APICommand::STREAM_REQUEST_ACTIVATED,
            APICommand::STREAM_REQUEST_ACTIVATED, APICommand::STREAM_REQUEST_DEACTIVATING}));

    // A stop after a delivered activation takes it back; a stop before any
    // delivery sends nothing.
    ASSERT_TRUE(streamer.Start());
    // The clock was released above, so passes now run freely and the test has to wait for the
    // activation instead of stepping to it.
    streamer.SetSource(&two);
    ASSERT_TRUE(WaitUntil([&] { return streamer.IsActivated(); }));
    EXPECT_TRUE(streamer.Stop());
    EXPECT_EQ(peer.Commands().back().command_type(), APICommand::STREAM_REQUEST_DEACTIVATING);
    // Three commands from the first run, plus the activation and the deactivation of the second.
    EXPECT_EQ(peer.Commands().size(), 5u);

    // A clock of its own, because the fixture's is already released and could no longer keep the
    // next pass from running. Step(0) waits for the first pass to go to sleep without letting
    // another begin.
    StepClock held;
    Streamer unheard(held.PassClock());
    unheard.SetId("4712");
    unheard.SetSource(&two);
    ASSERT_TRUE(unheard.Start());
    ASSERT_TRUE(held.Step(0)); // its first activation went unheard
    TestPeer late(PortName(PortKind::kApp, "4712"));
    ASSERT_TRUE(late.WaitUntilServing(5s));
    // Stopped before the next pass could deliver.
    EXPECT_TRUE(unheard.Stop());
    // The late peer would have heard either an activation or a deactivation. Neither may come: no
    // activation was delivered, so there is nothing to take back.
    EXPECT_TRUE(late.Commands().empty());
}

TEST_F(StreamerTest, NoticesReachTheAppPortBeforeTheFirstStart)
{
    TestPeer app(PortName(PortKind::kApp, "4711"));
    TestPeer preview(PortName(PortKind::kAppPreview, "4711"));
    ASSERT_TRUE(app.WaitUntilServing(5s));
    ASSERT_TRUE(preview.WaitUntilServing(5s));
    // Neither streamer is ever started. The notices go out within the calls themselves, which is
    // why the commands can be compared right afterwards without waiting.
    Streamer appStreamer;
    appStreamer.SetId("4711");
    Streamer previewStreamer;
    previewStreamer.SetKind(StreamerKind::AppPreview);
    previewStreamer.SetId("4711");

    appStreamer.Mute();
    appStreamer.Unmute();
    appStreamer.NotifyShuttingDown();
    // Only the App streamer passes this notice on; the preview port must stay silent, or a host
    // would hear it twice.
    previewStreamer.NotifyShuttingDown();
    EXPECT_EQ(Types(app),
        (std::vector<APICommand::CommandType>{APICommand::STREAM_REQUEST_MUTE,
            APICommand::STREAM_REQUEST_UNMUTE, APICommand::STREAM_REQUEST_NOTIFY_SHUTTING_DOWN}));
    EXPECT_TRUE(preview.Commands().empty());

    // Without an id there is no peer to address, so the send must report failure.
    Streamer unnamed;
    APICommand mute;
    mute.set_command_type(APICommand::STREAM_REQUEST_MUTE);
    EXPECT_FALSE(unnamed.SendCommand(mute));
}

TEST_F(StreamerTest, APeerThatNeverAnswersHoldsNobodyLongerThanTheNoticeLimit)
{
    // The limit is shared by all streamers, so it also holds for `host` below, which is created
    // later.
    Streamer::SetNoticeLimit(200ms);
    // Takes connections and never reads them: every send waits for its reply.
    PortServer stalled;
    ASSERT_TRUE(stalled.Claim(PortName(PortKind::kApp, "4711")));
    FakeScene scene(0);
    // Returns the time a call took on the streamer's own clock type; the bounds of 5 s leave a
    // slow machine ample room above the 200 ms limit.
    const auto timed = [](auto&& call) {
        const auto start = Clock::now();
        call();
        return Clock::now() - start;
    };
    // Each bound is far below the ports' own 30 s time-out.
    auto streamer = std::make_unique<Streamer>(clock.PassClock());
    streamer->SetId("4711");
    streamer->SetSource(&scene);
    ASSERT_TRUE(streamer->Start());
    // Stopped while its first activation waits for an answer.
    EXPECT_LT(timed([&] { streamer->Stop(); }), 5s);
    // The streamer is already stopped here, yet a notice still goes to the stalled port and must
    // give up at the limit, as must the destructor after it.
    EXPECT_LT(timed([&] { streamer->Mute(); }), 5s);
    EXPECT_LT(timed([&] { streamer.reset(); }), 5s);

    // A streamer that was never started takes the same route for its notices and must be bounded
    // too.
    Streamer host;
    host.SetId("4711");
    EXPECT_LT(timed([&] { host.Mute(); }), 5s);
    EXPECT_LT(timed([&] { host.NotifyShuttingDown(); }), 5s);
}

// A peer that got the activation whole has it, however late its answer: the
// passes after do not send it again.
TEST_F(StreamerTest, AnActivationAnsweredTooLateIsNotSentAgain)
{
    // Short enough that the pass gives up waiting for the answer long before the peer is released.
    Streamer::SetNoticeLimit(50ms);
    const std::string name = PortName(PortKind::kApp, "4711");
    qvxtest::HeldPorts peer({name});
    ASSERT_TRUE(peer.WaitUntilServing(5s));
    FakeScene scene(2);
    Streamer streamer(clock.PassClock());
    streamer.SetId("4711");
    streamer.SetSource(&scene);
    ASSERT_TRUE(streamer.Start());
    // From here the activation has arrived whole and only its answer is outstanding. Stepping
    // earlier could let the wait end before the peer had the message.
    ASSERT_TRUE(peer.WaitForHeld(1, 5s));
    ASSERT_TRUE(clock.Step(3));
    peer.Release();
    // Answered only after every request that reached the peer before it.
    ASSERT_EQ(PortTransport::Request(name, 0, nullptr, 0, nullptr), PortStatus::Ok);
    // The activation and the empty request just made. If a pass had sent the activation again, it
    // would have been queued before that request and the count would be 3.
    EXPECT_EQ(peer.Taken(), 2u);
    EXPECT_TRUE(streamer.IsActivated());
}

// A pass lasts 100 ms plus its overrun, and what is left after a whole second carries over. First
// pass 1250 ms: one second counted, 250 ms kept; seven more passes reach 950 ms, an eighth 1050 ms
// and so the second second. With 700 us over, 2000 passes last 201.4 s and count 201, where
// dropping the microseconds would give 200.
TEST_F(StreamerTest, CountsStreamingSecondsWithoutDrift)
{
    struct Case {
        const char* name;
        StreamerKind kind;
        StatusScreen status;
        bool wifi;
        bool attached;
        int passes;
        std::chrono::microseconds overrun; // of every pass
        std::chrono::microseconds firstOverrun;
        // Stream seconds include the others: 30 busy passes give 3 and 3. Without a scene only the
        // stream seconds run, and a streamer of another kind counts nothing.
        int32_t stream, busy, noDevice, wifiSeconds;
    };
    const Case cases[] = {
        {"nine passes", StreamerKind::App, StatusScreen::None, false, true, 9, 0us, 0us, 0, 0, 0, 0},
        {"ten passes", StreamerKind::App, StatusScreen::None, false, true, 10, 0us, 0us, 1, 0, 0, 0},
        {"a slow first pass carries 250 ms", StreamerKind::App, StatusScreen::None, false, true, 8, 0us,
            1150ms, 1, 0, 0, 0},
        {"and one pass more completes it", StreamerKind::App, StatusScreen::None, false, true, 9, 0us, 1150ms,
            2, 0, 0, 0},
        {"sub-millisecond overruns add up", StreamerKind::App, StatusScreen::None, false, true, 2000, 700us,
            0us, 201, 0, 0, 0},
        {"busy", StreamerKind::App, StatusScreen::Busy, false, true, 30, 0us, 0us, 3, 3, 0, 0},
        {"no device over wifi", StreamerKind::App, StatusScreen::NoDevice, true, true, 20, 0us, 0us, 2, 0, 2,
            2},
        {"no scene", StreamerKind::App, StatusScreen::Busy, true, false, 20, 0us, 0us, 2, 0, 0, 0},
        {"not an App streamer", StreamerKind::AppPreview, StatusScreen::Busy, true, true, 20, 0us, 0us, 0, 0,
            0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepClock passes;
        FakeScene scene(0);
        scene.status = c.status;
        scene.wifi = c.wifi;
        Streamer streamer(passes.PassClock());
        streamer.SetKind(c.kind);
        if (c.attached)
            streamer.SetSource(&scene, &scene);
        if (c.firstOverrun > 0us)
            passes.Overrun(c.firstOverrun);
        // Covers 5000 passes, more than the 2000 of the longest case, so no pass runs without its
        // overrun.
        passes.Overrun(c.overrun, 5000);
        ASSERT_TRUE(streamer.Start());
        ASSERT_TRUE(passes.Step(c.passes));
        EXPECT_EQ(streamer.GetStreamDuration(), c.stream);
        EXPECT_EQ(streamer.GetBusyDuration(), c.busy);
        EXPECT_EQ(streamer.GetNoDeviceDuration(), c.noDevice);
        EXPECT_EQ(streamer.GetWifiDuration(), c.wifiSeconds);
        // The counts are read before this point, since passes run freely after the release and
        // Stop sets all four back to zero.
        passes.Release();
        streamer.Stop();
        EXPECT_EQ(streamer.GetStreamDuration(), 0);
        EXPECT_EQ(streamer.GetBusyDuration(), 0);
        EXPECT_EQ(streamer.GetNoDeviceDuration(), 0);
        EXPECT_EQ(streamer.GetWifiDuration(), 0);
    }
}

TEST_F(StreamerTest, SendsEveryNewCameraFrameOnceToThePreview)
{
    TestPeer preview(PortName(PortKind::kCameraPreview, "cam1"));
    ASSERT_TRUE(preview.WaitUntilServing(5s));
    FakeCamera camera;
    Streamer streamer(clock.PassClock());
    streamer.SetKind(StreamerKind::CameraPreview);
    streamer.SetId(camera.GetId());
    streamer.SetSource(&camera);
    // Pushed before the start, so the very first pass already has a frame to send.
    camera.Push(7);
    ASSERT_TRUE(streamer.Start());
    // The pass sleep, then retries without a new frame.
    ASSERT_TRUE(clock.Step(4));
    ASSERT_EQ(preview.Requests().size(), 1u);
    camera.Push(9);
    ASSERT_TRUE(clock.Step(2));

    const auto requests = preview.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto message = RawFrameMessage::Parse(requests[i].data(), requests[i].size());
        ASSERT_TRUE(message);
        EXPECT_EQ(message->width, 3);
        EXPECT_EQ(message->height, 2);
        EXPECT_EQ(message->bytesPerPixel, 4);
        EXPECT_EQ(message->stride, 16);
        // Index 31 is the last byte of the second row's padding (2 x 16 - 1), so this shows that
        // whole rows travel, and that the first message held 7 and the second 9.
        EXPECT_EQ(message->rows[31], i == 0 ? 7 : 9);
    }
    // Two loans for two frames, although more polls than that took place.
    EXPECT_EQ(camera.acquired, 2);
    // A camera preview gets frames only; no activation is sent, so the flag stays false.
    EXPECT_FALSE(streamer.IsActivated());
    // Both frames were given back: once the streamer stops, every slot takes a new one.
    streamer.Stop();
    // A push fails while its slot is lent, so filling every slot of the ring once finds any loan
    // the streamer kept.
    for (int32_t push = 0; push < FrameRing::kSlotCount; ++push)
        EXPECT_TRUE(camera.Push(1)) << push;
}

TEST_F(StreamerTest, ASceneIsFreeToGoOnceSetSourceReturns)
{
    FakeScene held(1), next(2);
    // Makes a pass stop inside its read of the scene, which holds open the moment at which a
    // replacement would be dangerous.
    held.holdReads = true;
    Streamer streamer(clock.PassClock());
    streamer.SetSource(&held, &held);
    // Every pass counts a second, and so reads the scene's status.
    clock.Overrun(900ms, 10);
    // An overrun of 900 ms and the pass's own 100 ms make exactly the 1000 ms that complete a
    // second.
    ASSERT_TRUE(streamer.Start());
    // Step returns only when the pass is done, and this pass is stuck in the read, so it needs a
    // thread of its own.
    std::thread pass([&] { clock.Step(1); });
    ASSERT_TRUE(WaitUntil([&] { return held.readsHeld > 0; }));

    std::atomic<bool> swapped{false};
    // SetSource is expected to block until the read ends; called on the test's thread, it would
    // never reach the line that lets the read go.
    std::thread owner([&] {
        streamer.SetSource(&next, &next);
        swapped = true;
    });
    // Gives a SetSource that does not wait time to return and set the flag. A slow machine can
    // hide such a fault here but cannot make a correct streamer fail.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(swapped) << "the scene was replaced while a pass was reading it";
    // Must come before the joins: the owner waits for the pass, and the pass waits for this flag.
    held.holdReads = false;
    owner.join();
    pass.join();
    EXPECT_TRUE(swapped);
}

TEST_F(StreamerTest, AnActivationInFlightAcrossASceneChangeIsFollowedByTheNewScene)
{
    // Holds its answer to the first request until released.
    std::atomic<bool> holdAnswer{true};
    // Declared before the peer, as are the list and the flag, so that they outlive the handler
    // that refers to them.
    std::mutex mutex;
    std::vector<int32_t> announced;
    MessagePort peer;
    peer.SetLocalName(PortName(PortKind::kApp, "4711"));
    // The id is recorded before the answer is held back, which lets the test see that the request
    // arrived while the streamer still waits. A command without exactly one scene is answered but
    // not recorded.
    peer.Listen([&](int32_t, const uint8_t* data, size_t length) -> TestPeer::Reply {
        APICommand command;
        if (command.ParseFromArray(data, int(length)) && command.scenes_size() == 1) {
            std::scoped_lock lock(mutex);
            announced.push_back(command.scenes(0).id());
        }
        while (holdAnswer)
            std::this_thread::sleep_for(1ms);
        qvxapi::APIResponse success;
        success.set_response_code(qvxapi::APIResponse::SUCCESS);
        const std::string bytes = success.SerializeAsString();
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    });
    ASSERT_TRUE(WaitUntilServed(peer.LocalName(), 5s));
    // Returns a copy made under the lock, because the handler may append while the test compares.
    const auto ids = [&] {
        std::scoped_lock lock(mutex);
        return announced;
    };

    FakeScene two(2), three(3);
    Streamer streamer(clock.PassClock());
    streamer.SetId("4711");
    streamer.SetSource(&two);
    ASSERT_TRUE(streamer.Start());
    ASSERT_TRUE(WaitUntil([&] { return !ids().empty(); }));
    // Scene 2 is in flight at this point. Its success, arriving after the change, must not count
    // as the announcement of scene 3, or the later passes would never send that one.
    streamer.SetSource(&three);
    streamer.SetActivated(false);
    holdAnswer = false;
    ASSERT_TRUE(clock.Step(3));
    // Each scene once and in order; the flag is then true for scene 3's own answer.
    EXPECT_EQ(ids(), (std::vector<int32_t>{2, 3}));
    EXPECT_TRUE(streamer.IsActivated());
}
