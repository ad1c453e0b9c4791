/*
 * Drives the simulated SDK's live view from end to end and checks when a frame can be downloaded,
 * what its bytes hold and which calls are refused. A test plugs a camera in through SimControl,
 * opens a session, switches live view on by writing the output property, makes frames by stepping
 * or by moving the clock, and fetches them with DownloadOnce. SimControl is reached through static
 * calls, so its state outlives a single test object; the fixture therefore resets it after each
 * test.
 */
#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/SimControl.h"
#include "platform/sim/SimTestPattern.h"
#include "tests/platform/kpxkit/KpxTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

using kpxsim::SimControl;
using kpxtest::DecodedImage;
using kpxtest::DownloadOnce;
using kpxtest::ListCameras;
using kpxtest::SetWord;
using kpxtest::WaitUntil;
using sim::SimTestPattern;

namespace {

class KpxLiveView : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
        // The clock captures the fixture, so it may be called only while the fixture lives. Time
        // stands still at 1000 ms until a test writes nowMs, which keeps frame timing independent
        // of how fast the test runs.
        SimControl::SetClock([this] { return nowMs.load(); });
    }
    void TearDown() override { SimControl::Reset(); }

    // An open camera whose live view makes `rate` frames a second (0: only when stepped).
    KpxCameraRef OpenCamera(const std::string& model, uint32_t width, uint32_t height, uint32_t rate)
    {
        auto wanted = SimControl::UsbCamera(model, "LV1");
        wanted.set_frame_width(width);
        wanted.set_frame_height(height);
        wanted.set_frame_rate(rate);
        EXPECT_TRUE(SimControl::Plug(wanted));
        const KpxCameraRef camera = ListCameras().at(0);
        EXPECT_EQ(KpxOpenSession(camera), KPX_ERR_OK);
        return camera;
    }

    // Counts frames made, not downloads: in the rate test it reads 4 after three successful
    // downloads, because a dropped frame still takes a number.
    uint64_t LastFrameNumber() { return SimControl::Cameras().at(0).frames_delivered(); }

    // Atomic so that an SDK call on another thread can read the clock while the test thread moves
    // it.
    std::atomic<int64_t> nowMs{1000};
};

// Compares two 0xRRGGBB colours channel by channel, since JPEG is lossy and exact equality would
// fail. A difference of 48 still passes: 0xFF against 0xCF is near, 0xFF against 0xCE is not.
bool Near(uint32_t a, uint32_t b)
{
    for (int shift : {16, 8, 0}) {
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 48)
            return false;
    }
    return true;
}

} // namespace

TEST_F(KpxLiveView, NothingIsReadyUntilTheOutputBitsAreWritten)
{
    const KpxCameraRef camera = OpenCamera("Movrin R8", 64, 32, 0);
    std::vector<uint8_t> jpeg;
    EXPECT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OBJECT_NOTREADY);
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Low), KPX_ERR_OK);
    EXPECT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OBJECT_NOTREADY);

    // With rate 0 the clock makes no frames, so this step supplies the single one. The first
    // download takes it and the second finds nothing new.
    ASSERT_TRUE(SimControl::StepFrames("LV1"));
    EXPECT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OK);
    EXPECT_FALSE(jpeg.empty());
    EXPECT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OBJECT_NOTREADY);

    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, 0), KPX_ERR_OK);
    // Writing 0 to the output property ends live view, and a step is then refused instead of
    // leaving a frame behind.
    EXPECT_FALSE(SimControl::StepFrames("LV1"));
    EXPECT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OBJECT_NOTREADY);
}

TEST_F(KpxLiveView, RemoteShootingOpensTheLensOfCompactModels)
{
    const KpxCameraRef camera = OpenCamera("Movrin Pivra Q1", 64, 32, 0);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int32_t lens = -1;
    ASSERT_EQ(kpxtest::GetWord(camera, kKpxPropID_LensBarrel, &lens), KPX_ERR_OK);
    EXPECT_EQ(lens, 0);
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);
    // The output bits alone are not enough on this model: while the lens is in, no frame can be
    // stepped. The same step succeeds once remote shooting has moved the lens to 1.
    EXPECT_FALSE(SimControl::StepFrames("LV1"));

    ASSERT_EQ(KpxSendCommand(camera, kKpxCameraCommand_RemoteShooting, 1), KPX_ERR_OK);
    ASSERT_EQ(kpxtest::GetWord(camera, kKpxPropID_LensBarrel, &lens), KPX_ERR_OK);
    EXPECT_EQ(lens, 1);
    ASSERT_TRUE(SimControl::StepFrames("LV1"));
    std::vector<uint8_t> jpeg;
    EXPECT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OK);

    // The session's end puts live view and the lens back to rest.
    ASSERT_EQ(KpxCloseSession(camera), KPX_ERR_OK);
    // A second session is opened to read the lens property again; 0 shows that the state did not
    // carry over from the first session.
    ASSERT_EQ(KpxOpenSession(camera), KPX_ERR_OK);
    ASSERT_EQ(kpxtest::GetWord(camera, kKpxPropID_LensBarrel, &lens), KPX_ERR_OK);
    EXPECT_EQ(lens, 0);
    EXPECT_FALSE(SimControl::Cameras().at(0).live_view());
}

TEST_F(KpxLiveView, OtherModelsDoNotSupportRemoteShooting)
{
    const KpxCameraRef camera = OpenCamera("Movrin R8", 64, 32, 0);
    EXPECT_EQ(KpxSendCommand(camera, kKpxCameraCommand_RemoteShooting, 1), KPX_ERR_NOT_SUPPORTED);
    int32_t lens = 0;
    EXPECT_EQ(kpxtest::GetWord(camera, kKpxPropID_LensBarrel, &lens), KPX_ERR_NOT_SUPPORTED);
}

TEST_F(KpxLiveView, FramesBecomeReadyAtTheChosenRate)
{
    const KpxCameraRef camera = OpenCamera("Movrin R8", 32, 16, 10);
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);
    // At 10 frames a second a new frame is due every 100 ms from the start of
    // live view; frames that became due between downloads are dropped.
    struct Step {
        int64_t atMs;
        KpxError result;
        uint64_t frameNumber;
    };
    // Live view starts at 1000, so frames fall due at 1000, 1100, 1200 and so on. At 1350 frames 3
    // (1200) and 4 (1300) are both due, and the download gets number 4. At 1399 the next one, due
    // at 1400, is still 1 ms away.
    const Step steps[] = {
        {1000, KPX_ERR_OK, 1},
        {1000, KPX_ERR_OBJECT_NOTREADY, 1},
        {1099, KPX_ERR_OBJECT_NOTREADY, 1},
        {1100, KPX_ERR_OK, 2},
        {1350, KPX_ERR_OK, 4},
        {1399, KPX_ERR_OBJECT_NOTREADY, 4},
    };
    for (const Step& step : steps) {
        nowMs = step.atMs;
        std::vector<uint8_t> jpeg;
        EXPECT_EQ(DownloadOnce(camera, &jpeg), step.result) << step.atMs;
        EXPECT_EQ(LastFrameNumber(), step.frameNumber) << step.atMs;
    }

    // A new rate counts from now; a test can still step on top of it.
    ASSERT_TRUE(SimControl::SetFrames("LV1", 32, 16, 1));
    ASSERT_TRUE(SimControl::StepFrames("LV1", 2));
    std::vector<uint8_t> jpeg;
    EXPECT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OK);
    EXPECT_EQ(LastFrameNumber(), 6u);
    nowMs = nowMs + 1000;
    EXPECT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OK);
    EXPECT_EQ(LastFrameNumber(), 7u);
}

TEST_F(KpxLiveView, JpegDecodesToTheMovingPatternAtTheChosenSize)
{
    const KpxCameraRef camera = OpenCamera("Movrin R8", 160, 96, 0);
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);

    // One step and one download per round, so frames[0] holds frame number 1 and frames[1] number
    // 2. The loop below relies on that when it indexes with number - 1.
    std::vector<DecodedImage> frames(2);
    for (DecodedImage& frame : frames) {
        ASSERT_TRUE(SimControl::StepFrames("LV1"));
        std::vector<uint8_t> jpeg;
        ASSERT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OK);
        ASSERT_TRUE(kpxtest::DecodeJpeg(jpeg.data(), jpeg.size(), &frame));
        EXPECT_EQ(frame.width, 160);
        EXPECT_EQ(frame.height, 96);
    }
    // Below the counter box, away from bar edges, each frame shows its bars.
    const int y = 80;
    for (uint64_t number : {1u, 2u}) {
        const DecodedImage& frame = frames[number - 1];
        // Samples x = 4, 24, up to 144, so x - 4 and x + 4 stay inside the 160 columns. A sample
        // whose neighbours 4 pixels away have another colour is skipped, because JPEG compression
        // smears colours across an edge.
        for (int x = 4; x < 160; x += 20) {
            const uint32_t expected = SimTestPattern::BarColour(number, 160, x);
            if (SimTestPattern::BarColour(number, 160, x - 4) != expected
                || SimTestPattern::BarColour(number, 160, x + 4) != expected)
                continue;
            EXPECT_TRUE(Near(frame.Pixel(x, y), expected))
                << "frame " << number << " x " << x << ": " << std::hex << frame.Pixel(x, y);
        }
    }
    int boxX, boxY, boxWidth, boxHeight;
    SimTestPattern::CounterBox(1, 96, &boxX, &boxY, &boxWidth, &boxHeight);
    // One pixel in from the box's corner, to stay off its border; the box is expected to be near
    // white there.
    EXPECT_TRUE(Near(frames[0].Pixel(boxX + 1, boxY + 1), 0xFFFFFF));

    // Counts the columns whose colour differs between the two frames on the same row. Each frame
    // matching its own expected bars would not show movement if the bars stood still, so at least
    // one column must change.
    const auto changedColumns = [&] {
        int changed = 0;
        for (int x = 0; x < 160; ++x)
            changed += Near(frames[0].Pixel(x, y), frames[1].Pixel(x, y)) ? 0 : 1;
        return changed;
    }();
    EXPECT_GT(changedColumns, 0);
}

TEST_F(KpxLiveView, DefaultFrameIsTenTwentyFourBySixSeventySix)
{
    ASSERT_TRUE(SimControl::Plug(SimControl::UsbCamera("Movrin R8", "D1")));
    const KpxCameraRef camera = ListCameras().at(0);
    ASSERT_EQ(KpxOpenSession(camera), KPX_ERR_OK);
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);
    std::vector<uint8_t> jpeg;
    // No step is needed: the plugged camera keeps its default rate, and its first frame is due as
    // soon as live view starts.
    ASSERT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OK);
    DecodedImage frame;
    ASSERT_TRUE(kpxtest::DecodeJpeg(jpeg.data(), jpeg.size(), &frame));
    EXPECT_EQ(frame.width, 1024);
    EXPECT_EQ(frame.height, 576);
}

TEST_F(KpxLiveView, RefusesFrameSettingsOutsideTheirRange)
{
    OpenCamera("Movrin R8", 64, 32, 0);
    // Each case breaks one limit and keeps the other two values acceptable: a width of 8, a height
    // of 5000, a rate of 121. That way a refusal can be put down to a single setting.
    for (auto [width, height, rate] : {std::tuple{8u, 32u, 0u}, {64u, 5000u, 0u}, {64u, 32u, 121u}}) {
        std::string error;
        EXPECT_FALSE(SimControl::SetFrames("LV1", width, height, rate, &error)) << width << "x" << height;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(SimControl::SetFrames("nobody", 64, 32, 0));
}

TEST_F(KpxLiveView, HeldDownloadWaitsWithoutBlockingOtherCallsUntilItsHoldEnds)
{
    struct Case {
        const char* what;
        std::function<bool()> end;
        KpxError result;
    };
    const Case cases[] = {
        {"released", [] { return SimControl::HoldDownloads("LV1", false); }, KPX_ERR_OK},
        {"unplugged", [] { return SimControl::Unplug("LV1"); }, KPX_ERR_DEVICE_NOT_FOUND},
        {"terminated", [] { return KpxTerminateSDK() == KPX_ERR_OK; }, KPX_ERR_NOT_INITIALIZED},
    };
    // Each round starts the SDK, plugs LV1 in again and terminates at the end. Plug must succeed
    // every time, so the camera of one round may not survive into the next.
    for (const Case& c : cases) {
        ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
        const KpxCameraRef camera = OpenCamera("Movrin R8", 32, 16, 0);
        ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);
        // The frame is made before the hold is set, so the hold is the one thing the download
        // waits for, and the released case can end with KPX_ERR_OK.
        ASSERT_TRUE(SimControl::StepFrames("LV1"));
        ASSERT_TRUE(SimControl::HoldDownloads("LV1", true));

        // 0xFFFF marks a download that has not returned yet. Reading it unchanged after the
        // property call shows that the call finished while the download was still held.
        std::atomic<KpxError> result{0xFFFF};
        std::thread downloader([&] {
            std::vector<uint8_t> jpeg;
            result = DownloadOnce(camera, &jpeg);
        });
        // Waits until the other thread is really inside the held download; otherwise the hold
        // could end before the download had begun, and the test would prove nothing.
        ASSERT_TRUE(WaitUntil([] { return SimControl::HeldDownloadCount() == 1; })) << c.what;
        int32_t value = 0;
        EXPECT_EQ(kpxtest::GetWord(camera, kKpxPropID_Av, &value), KPX_ERR_OK) << c.what;
        EXPECT_EQ(result, 0xFFFFu) << c.what;

        ASSERT_TRUE(c.end()) << c.what;
        downloader.join();
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(SimControl::HeldDownloadCount(), 0) << c.what;
        // The result is not checked because the last case has already terminated the SDK.
        KpxTerminateSDK();
    }
}

TEST_F(KpxLiveView, ImageRefKeepsItsStreamAfterTheStreamIsReleased)
{
    const KpxCameraRef camera = OpenCamera("Movrin R8", 32, 16, 0);
    KpxStreamRef stream = nullptr;
    KpxEvfImageRef image = nullptr;
    ASSERT_EQ(KpxCreateMemoryStream(0, &stream), KPX_ERR_OK);
    ASSERT_EQ(KpxCreateEvfImageRef(stream, &image), KPX_ERR_OK);
    // Both variables start with values the SDK would not give for an empty stream, so null and 0
    // below prove that the calls wrote them.
    const void* pointer = &pointer;
    uint64_t length = 99;
    ASSERT_EQ(KpxGetPointer(stream, &pointer), KPX_ERR_OK);
    ASSERT_EQ(KpxGetLength(stream, &length), KPX_ERR_OK);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(length, 0u);

    // A ref of the wrong kind is refused, here an image in place of a stream and next a stream in
    // place of an image. The failed call must also leave image as it was, since the download below
    // still uses it.
    EXPECT_EQ(KpxCreateEvfImageRef(image, &image), KPX_ERR_INVALID_HANDLE);
    EXPECT_EQ(KpxDownloadEvfImage(camera, stream), KPX_ERR_INVALID_HANDLE);
    EXPECT_EQ(KpxRelease(stream), KPX_ERR_OK);
    EXPECT_EQ(KpxGetLength(stream, &length), KPX_ERR_INVALID_HANDLE);
    // The image keeps its stream's bytes, so a download after the stream's release is safe.
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);
    ASSERT_TRUE(SimControl::StepFrames("LV1"));
    EXPECT_EQ(KpxDownloadEvfImage(camera, image), KPX_ERR_OK);
    EXPECT_EQ(KpxRelease(image), KPX_ERR_OK);
}

TEST_F(KpxLiveView, FrameFaultsShapeTheNextDownloads)
{
    const KpxCameraRef camera = OpenCamera("Movrin R8", 64, 48, 0);
    ASSERT_EQ(SetWord(camera, kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full), KPX_ERR_OK);
    // Faults queue up and are used in the order given, one for each round of the loop. The fifth
    // round finds the queue empty and gets a sound frame. All five downloads return KPX_ERR_OK:
    // the damage shows in the bytes, not in the error code.
    ASSERT_TRUE(SimControl::FailFrames("LV1", kpxsim::FRAME_FAULT_BAD_HEADER));
    ASSERT_TRUE(SimControl::FailFrames("LV1", kpxsim::FRAME_FAULT_BAD_BODY));
    ASSERT_TRUE(SimControl::FailFrames("LV1", kpxsim::FRAME_FAULT_EMPTY));
    ASSERT_TRUE(SimControl::FailFrames("LV1", kpxsim::FRAME_FAULT_OVERSIZED));
    std::vector<std::vector<uint8_t>> downloads;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(SimControl::StepFrames("LV1"));
        std::vector<uint8_t> jpeg;
        ASSERT_EQ(DownloadOnce(camera, &jpeg), KPX_ERR_OK);
        downloads.push_back(std::move(jpeg));
    }
    DecodedImage image;
    EXPECT_FALSE(kpxtest::DecodeJpeg(downloads[0].data(), downloads[0].size(), &image));
    // The header of a cut body still reads; the body does not.
    const auto& cut = downloads[1];
    EXPECT_GT(cut.size(), 2u);
    // FF D8 is the marker that opens every JPEG, so the start of this frame is intact.
    EXPECT_EQ(cut[0], 0xFF);
    EXPECT_EQ(cut[1], 0xD8);
    EXPECT_FALSE(kpxtest::DecodeJpeg(cut.data(), cut.size(), &image));
    EXPECT_TRUE(downloads[2].empty());
    // 64 << 20 is 67,108,864 bytes (64 MiB), so this frame is exactly one byte larger.
    EXPECT_EQ(downloads[3].size(), (64u << 20) + 1);
    EXPECT_TRUE(kpxtest::DecodeJpeg(downloads[4].data(), downloads[4].size(), &image));
    EXPECT_FALSE(SimControl::FailFrames("LV9", kpxsim::FRAME_FAULT_EMPTY));
}
