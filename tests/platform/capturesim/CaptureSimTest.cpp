// The simulated capture layer through the CaptureLayer interface and its
// controls: scenario, sessions and their deliveries, holds, unplugs and notices.
#include "platform/CaptureLayer.h"
#include "platform/RunLoop.h"
#include "platform/capturesim/SimCaptureControl.h"
#include "platform/capturesim/SimCaptureScenario.h"
#include "platform/capturesim/SimFramePattern.h"
#include "platform/sim/SimTestPattern.h"
#include "tests/platform/capturesim/CaptureSimTestSupport.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

using capturesim::SimCaptureControl;
using capturesim::SimCaptureScenario;
using capturesim::SimFramePattern;
using capturetest::JournalCount;
using capturetest::ManualClock;
using capturetest::WaitUntil;
using namespace std::chrono_literals;

namespace {

std::string WriteFile(const std::string& name, const std::string& text)
{
    const std::string path = qvxtest::DataHome() + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Owns its bytes, so a frame can still be examined after the delivery that brought it has ended.
struct Copy {
    int width = 0, height = 0, bytesPerRow = 0;
    int64_t arrivalUs = 0;
    std::vector<uint8_t> bytes;

    // B, G, R, A of pixel (x, y) as 0xBBGGRRAA.
    uint32_t Bgra(int x, int y) const
    {
        // Rows are found by bytesPerRow and not by width * 4, because they may be padded: with 320
        // bytes per row, pixel (1, 2) starts at 2 * 320 + 4 = 644.
        const uint8_t* p = bytes.data() + static_cast<size_t>(y) * bytesPerRow + x * 4;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
};

// Keeps a copy of every frame delivered to it.
class Recorder {
public:
    CaptureSession::FrameSink Sink()
    {
        // Deliveries can arrive while the test thread is reading, hence the mutex in all three
        // methods. The sink holds a bare pointer to the recorder, so the recorder must outlive the
        // session; the tests declare it first for that reason.
        return [this](const CaptureFrame& frame) {
            std::scoped_lock lock(mutex);
            frames.push_back({frame.width, frame.height, frame.bytesPerRow, frame.arrivalUs,
                {frame.data, frame.data + frame.length}});
        };
    }
    size_t Count()
    {
        std::scoped_lock lock(mutex);
        return frames.size();
    }
    Copy At(size_t i)
    {
        // Returned by value, since a reference could dangle once a later delivery makes the vector
        // grow.
        std::scoped_lock lock(mutex);
        return frames.at(i);
    }

private:
    std::mutex mutex;
    std::vector<Copy> frames;
};

// A session of a freshly plugged device, set up and running into `recorder`.
std::unique_ptr<CaptureSession> RunningSession(const std::string& uniqueId, Recorder& recorder)
{
    // Follows the order a session needs: preset, input, sink, start. The sink is set before the
    // start so that the first frame is not missed. A step that fails gives null, which the callers
    // assert on.
    auto session = CaptureLayer::CreateSession(uniqueId);
    if (!session || !session->SetPreset640x480() || !session->AttachInput())
        return nullptr;
    session->SetFrameSink(recorder.Sink());
    session->StartRunning();
    return session;
}

uint32_t AsBgra(uint32_t rgb)
{
    // Turns 0xRRGGBB into the layout of Copy::Bgra with full alpha: 0x112233 becomes 0x332211FF.
    return (rgb & 0xFF) << 24 | (rgb >> 8 & 0xFF) << 16 | (rgb >> 16 & 0xFF) << 8 | 0xFF;
}

class CaptureSimTest : public testing::Test {
protected:
    void TearDown() override
    {
        // The simulated layer is shared by the whole process, so devices, failure rules and the
        // scenario variable must not leak into the next test.
        SimCaptureControl::Reset();
        unsetenv(SimCaptureScenario::kEnvironmentVariable);
    }
};

} // namespace

TEST_F(CaptureSimTest, ScenarioDevicesArePresentInOrderWithTheirDefaults)
{
    // Two devices share a name and two give no unique_id, so the checks below can tell whether
    // identity rests on the id. The first device sets nothing but its name and therefore shows the
    // defaults.
    const std::string path = WriteFile("scenario.textproto", R"(
        devices { name: "Café Cam™" }
        devices { name: "USB Camera" unique_id: "usb-a" width: 1280 height: 720 bytes_per_row: 5120
                  frame_rate: 0 takes_preset: false attach_fails: true }
        devices { name: "USB Camera" }
        access { state: NOT_DETERMINED grant_after_requests: 2 }
    )");
    // Set before the first call into the layer, so that the devices are there when they are first
    // asked for.
    setenv(SimCaptureScenario::kEnvironmentVariable, path.c_str(), 1);

    const auto devices = CaptureLayer::Devices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].name, "Café Cam™");
    EXPECT_EQ(devices[1].uniqueId, "usb-a");
    EXPECT_EQ(devices[2].name, "USB Camera");
    EXPECT_NE(devices[0].uniqueId, devices[2].uniqueId);

    const auto states = SimCaptureControl::Devices();
    EXPECT_EQ(states[0].width(), 640u);
    EXPECT_EQ(states[0].height(), 480u);
    // By default a row has 64 bytes of padding: 640 * 4 + 64 = 2624.
    EXPECT_EQ(states[0].bytes_per_row(), 640u * 4 + 64);
    EXPECT_EQ(states[0].frame_rate(), 30u);
    EXPECT_TRUE(states[0].takes_preset());
    EXPECT_EQ(states[1].bytes_per_row(), 5120u);
    EXPECT_FALSE(states[1].takes_preset());
    EXPECT_TRUE(states[1].attach_fails());

    EXPECT_EQ(CaptureLayer::AuthorizationStatus(), CaptureAuthorization::NotDetermined);
    // With grant_after_requests at 2, the first request changes nothing and the second one grants
    // access.
    CaptureLayer::RequestAccess();
    EXPECT_EQ(CaptureLayer::AuthorizationStatus(), CaptureAuthorization::NotDetermined);
    CaptureLayer::RequestAccess();
    EXPECT_EQ(CaptureLayer::AuthorizationStatus(), CaptureAuthorization::Authorized);
    EXPECT_EQ(SimCaptureControl::AccessRequests(), 2u);
}

TEST_F(CaptureSimTest, BadScenariosAreRefusedWithTheirPlace)
{
    // Several cases lie just past a limit: 2559 is one byte less than the 640 * 4 = 2560 that a
    // row of the default width needs, and 121 is one above the highest rate. Sizes that are not
    // given appear in the message with their defaults, as in "8 x 480".
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"devices {", "s: line 1 column 10"},
        {"devices { name: \"\" }", "s: device 1: name must be 1 to 255 bytes"},
        {"devices { name: \"a\" width: 8 }", "s: device 1: frame size 8 x 480 is outside 16 to 4096"},
        {"devices { name: \"a\" width: 5000 }", "s: device 1: frame size 5000 x 480 is outside 16 to 4096"},
        {"devices { name: \"a\" bytes_per_row: 2559 }",
            "s: device 1: bytes_per_row 2559 is outside 2560 to 65536"},
        {"devices { name: \"a\" frame_rate: 121 }", "s: device 1: frame_rate 121 is above 120"},
        {"devices { name: \"a\" unique_id: \"x\" } devices { name: \"b\" unique_id: \"x\" }",
            "s: device 2: unique_id \"x\" is used twice"},
        {"devices { name: \"a\" unique_id: \"tab\\there\" }",
            "s: device 1: unique_id must be 1 to 64 printable ASCII characters"},
        {"failures { call: \"StopRunning\" }", "s: failure 1: call \"StopRunning\" cannot fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        capturesim::Scenario scenario;
        std::string error;
        EXPECT_FALSE(SimCaptureScenario::Parse(c.text, "s", &scenario, &error));
        // Compares the beginning only, so that the parser's own wording after the line and column
        // may vary.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }

    capturesim::Scenario scenario;
    std::string error;
    // One byte over the limit and nothing but blanks, so it is the size that gets the file refused
    // and not its content.
    const std::string large
        = WriteFile("large.textproto", std::string(SimCaptureScenario::kMaxFileBytes + 1, ' '));
    EXPECT_FALSE(SimCaptureScenario::Load(large, &scenario, &error));
    EXPECT_EQ(error, large + ": is larger than 1 MiB");
    EXPECT_FALSE(SimCaptureScenario::Load(qvxtest::DataHome() + "/none", &scenario, &error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos);

    // A bad scenario at start leaves the layer without devices.
    setenv(SimCaptureScenario::kEnvironmentVariable, large.c_str(), 1);
    EXPECT_TRUE(CaptureLayer::Devices().empty());
}

TEST_F(CaptureSimTest, SteppedFramesArriveInBgraWithPaddedRowsAndMove)
{
    // The clock is never advanced in this test, so all three frames must carry this same arrival
    // time.
    ManualClock clock(5'000'000);
    // With a rate of 0 no frame comes by itself; the three below come from StepFrames.
    const std::string id = SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Cam", 64, 48, 0));
    Recorder recorder;
    auto session = RunningSession(id, recorder);
    ASSERT_TRUE(session);
    ASSERT_TRUE(SimCaptureControl::StepFrames(id, 3));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count() == 3; }));

    int patchX, patchY, side;
    SimFramePattern::PatchBox(64, 48, &patchX, &patchY, &side);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Copy frame = recorder.At(i);
        EXPECT_EQ(frame.bytesPerRow, 64 * 4 + 64);
        // The last row is padded like the others: 48 * 320 = 15360 bytes.
        EXPECT_EQ(frame.bytes.size(), size_t(48) * frame.bytesPerRow);
        EXPECT_EQ(frame.arrivalUs, 5'000'000);
        EXPECT_EQ(frame.Bgra(patchX, patchY), AsBgra(SimFramePattern::kPatchColour));
        // The last pixel of the frame has the patch colour too, so the patch reaches into the
        // bottom right corner.
        EXPECT_EQ(frame.Bgra(63, 47), AsBgra(SimFramePattern::kPatchColour));
        // A bar below the frame number, drawn for frame i + 1.
        EXPECT_EQ(frame.Bgra(40, 30), AsBgra(sim::SimTestPattern::BarColour(i + 1, 64, 40)));
        // Byte 256 follows the 64 pixels of the first row and is the first byte of its padding.
        EXPECT_EQ(frame.bytes[64 * 4], SimFramePattern::kPaddingByte);
    }
    // The same pixel differs between the first and third frame, which shows that the pattern
    // moves.
    EXPECT_NE(recorder.At(0).Bgra(30, 30), recorder.At(2).Bgra(30, 30));
}

TEST_F(CaptureSimTest, RateFramesFollowTheInjectedClockAndLateOnesAreSkipped)
{
    ManualClock clock;
    const std::string id = SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Cam", 32, 32, 30));
    Recorder recorder;
    auto session = RunningSession(id, recorder);
    ASSERT_TRUE(session);
    // The first frame is ready at once, the next 1/30 s later.
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count() == 1; }));
    // A period is about 33,333 microseconds, so 33,000 is still too early; the 334 added below
    // bring it to 33,334, just past the mark.
    clock.Advance(33'000);
    // Gives a frame that came too early the time to arrive, which the count would otherwise miss.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(recorder.Count(), 1u);
    clock.Advance(334);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count() == 2; }));
    EXPECT_EQ(recorder.At(1).arrivalUs, clock.Now());
    // Three periods at once make one frame.
    clock.Advance(3 * 33'334);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count() == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(recorder.Count(), 3u);
}

TEST_F(CaptureSimTest, AHeldDeliveryIsInProgressUntilReleased)
{
    // Both calls wait for the delivery in progress, which reaches the old sink first.
    const std::function<void(CaptureSession&)> waiting[] = {
        [](CaptureSession& session) { session.StopRunning(); },
        [](CaptureSession& session) { session.SetFrameSink(nullptr); },
    };
    for (const auto& call : waiting) {
        // Each round has a device of its own at rate 0, so the single stepped frame is the only
        // delivery.
        const std::string id = SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Cam", 32, 32, 0));
        Recorder recorder;
        auto session = RunningSession(id, recorder);
        ASSERT_TRUE(session);
        ASSERT_TRUE(SimCaptureControl::HoldDeliveries(id, true));
        ASSERT_TRUE(SimCaptureControl::StepFrames(id, 1));
        ASSERT_TRUE(WaitUntil([&] { return SimCaptureControl::HeldDeliveries(id) == 1; }));

        // Runs on a second thread because the call is expected to block; on this one, the test
        // could never get to release the delivery.
        auto done = std::async(std::launch::async, [&] { call(*session); });
        // Still waiting after 30 ms means that the call is held up by the delivery, which has not
        // reached the recorder yet.
        EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout);
        EXPECT_EQ(recorder.Count(), 0u);
        ASSERT_TRUE(SimCaptureControl::HoldDeliveries(id, false));
        done.get();
        // The frame is there as soon as the call has returned, without further waiting: it was
        // delivered before the call ended.
        EXPECT_EQ(recorder.Count(), 1u);
        session.reset();
        SimCaptureControl::Unplug(id);
    }
}

TEST_F(CaptureSimTest, AnUnpluggedDevicesSessionGoesSilentButKeepsRunning)
{
    ManualClock clock;
    capturesim::Device wanted = SimCaptureControl::MakeDevice("Cam", 32, 32, 30);
    // A fixed id lets the second Plug ask for the same device again, which is what makes the old
    // session's silence worth checking.
    wanted.set_unique_id("cam");
    const std::string id = SimCaptureControl::Plug(wanted);
    Recorder recorder;
    auto session = RunningSession(id, recorder);
    ASSERT_TRUE(session);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count() == 1; }));

    ASSERT_TRUE(SimCaptureControl::Unplug(id));
    EXPECT_TRUE(CaptureLayer::Devices().empty());
    // A whole second is some thirty periods, so a session still tied to the device would have a
    // frame due.
    clock.Advance(1'000'000);
    // Plugged in again it is another device: the old session stays silent.
    ASSERT_EQ(SimCaptureControl::Plug(wanted), "cam");
    clock.Advance(1'000'000);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(recorder.Count(), 1u);
    session->StopRunning();
    // The session can still be stopped after its device has gone, and the call is recorded once
    // under the old id.
    EXPECT_EQ(JournalCount("StopRunning", id), 1u);
}

TEST_F(CaptureSimTest, NoticesRunOnTheMainRunLoopWhileObserved)
{
    std::atomic<int> connected{0}, disconnected{0};
    // The counters are captured by reference, so observing has to end before this test returns.
    CaptureLayer::ObserveDevices([&] { ++connected; }, [&] { ++disconnected; });
    const std::string id = SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Cam"));
    ASSERT_TRUE(SimCaptureControl::Unplug(id));
    // Plugging and unplugging do not call the observers directly; the notices wait until the main
    // run loop gets a turn.
    EXPECT_EQ(connected + disconnected, 0);
    RunLoop::Main().RunFor(20ms);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(disconnected, 1);

    SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Cam"));
    // The notice for the device just plugged has not run yet. Ending the observation must drop it,
    // so the count stays at 1.
    CaptureLayer::StopObservingDevices();
    RunLoop::Main().RunFor(20ms);
    EXPECT_EQ(connected, 1);
}

TEST_F(CaptureSimTest, SessionCallsFailAsTheDeviceOrARuleSays)
{
    capturesim::Device noPreset = SimCaptureControl::MakeDevice("No preset");
    noPreset.set_takes_preset(false);
    capturesim::Device noInput = SimCaptureControl::MakeDevice("No input");
    noInput.set_attach_fails(true);
    const std::string presetless = SimCaptureControl::Plug(noPreset);
    const std::string inputless = SimCaptureControl::Plug(noInput);
    const std::string plain = SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Plain"));

    // The session exists for the length of this expression, which is enough to see a single call
    // fail.
    EXPECT_FALSE(CaptureLayer::CreateSession(presetless)->SetPreset640x480());
    EXPECT_FALSE(CaptureLayer::CreateSession(inputless)->AttachInput());
    EXPECT_EQ(CaptureLayer::CreateSession("nobody"), nullptr);

    // The count of 1 makes the rule fail one call; the next AttachInput on the same device
    // succeeds.
    ASSERT_TRUE(SimCaptureControl::FailCall("AttachInput", plain, 1));
    EXPECT_FALSE(CaptureLayer::CreateSession(plain)->AttachInput());
    EXPECT_TRUE(CaptureLayer::CreateSession(plain)->AttachInput());
    // Without a device the rule applies to this one as well, and after ClearFailures sessions can
    // be created again.
    ASSERT_TRUE(SimCaptureControl::FailCall("CreateSession"));
    EXPECT_EQ(CaptureLayer::CreateSession(plain), nullptr);
    SimCaptureControl::ClearFailures();
    EXPECT_NE(CaptureLayer::CreateSession(plain), nullptr);
}
