// Live view of one camera on the simulated SDK: the start and its busy state,
// frames into the output ring at the camera's fixed size, the status images,
// frames that must not count, and stuck downloads.
#include "camera/CameraSettings.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "imaging/StatusPictures.h"
#include "tests/camera/CameraTestSupport.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

using cameratest::FakeClock;
using cameratest::PixelAt;
using cameratest::SimCameraTest;
using cameratest::WaitForText;
using cameratest::WaitUntil;
using kpxsim::SimControl;
using qvxtest::LogReader;

namespace {

class CameraLiveView : public SimCameraTest {};

// A clock that moves only when the test moves it: the stuck-download and
// camera-busy limits pass only when a test says so, so a busy hold that goes
// went because its own work let go of it.
class CameraLiveViewOnAFakeClock : public SimCameraTest {
protected:
    CameraTiming MakeTiming() override { return clock.Timing(); }
    FakeClock clock;
};

// Counts the 1 ms sleeps the camera's threads take: while a camera is busy or
// gone only a thread polling for a raw frame would take them.
class CameraLiveViewCountingShortSleeps : public SimCameraTest {
protected:
    CameraTiming MakeTiming() override
    {
        CameraTiming timing = cameratest::FastTiming();
        timing.sleepMs = [this, sleep = timing.sleepMs](int32_t ms) {
            if (ms == 1)
                ++shortSleeps;
            sleep(ms);
        };
        return timing;
    }
    std::atomic<int32_t> shortSleeps{0};
};

// Frame pixels are never all zero in the simulated test pattern.
bool IsBlack(uint32_t pixel)
{
    return pixel == 0;
}

std::unique_ptr<Frame> RawFrame(int32_t width, int32_t height, int32_t stride, uint8_t value)
{
    auto frame = std::make_unique<Frame>();
    frame->Allocate(stride * height);
    if (frame->GetData() != nullptr)
        std::memset(frame->GetData(), value, static_cast<size_t>(stride) * height);
    frame->SetWidth(width);
    frame->SetHeight(height);
    frame->SetBytesPerPixel(4);
    frame->SetStride(stride);
    frame->UpdateFormat();
    return frame;
}

// The status image as the camera shows it at `factor`.
std::unique_ptr<Frame> StatusImage(bool busy, int32_t factor)
{
    auto image = std::make_unique<Frame>();
    if (busy)
        image->LoadBusyImage(true);
    else
        image->LoadNoDeviceImage(true);
    image->Downscale(factor);
    return image;
}

} // namespace

TEST_F(CameraLiveView, FramesFlowAtTheSizeOfTheFirstFrame)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1", 640, 360)));
    EXPECT_EQ(camera->GetFormat().width, 0);
    ASSERT_TRUE(StartStreaming(*camera));
    // The SDK's thread writes the line just after the status changes.
    EXPECT_TRUE(WaitForText(log, "HandlePropertyEvent: evf was internally started"));
    EXPECT_FALSE(manager->IsBusy());

    int32_t last = 0;
    auto frame = NextFrame(*camera, &last);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetWidth(), 640);
    EXPECT_EQ(frame->GetHeight(), 360);
    EXPECT_EQ((KETA::ImageFormat{2560, 4, 640, 360}), camera->GetFormat());
    EXPECT_FALSE(IsBlack(PixelAt(*frame, 0, 0)));
    EXPECT_FALSE(IsBlack(PixelAt(*frame, 639, 359)));

    // A smaller live view is centred into the camera's size, the rest black.
    ASSERT_TRUE(SimControl::SetFrames("S1", 320, 180, 30));
    ASSERT_TRUE(WaitUntil([&] {
        auto next = NextFrame(*camera, &last);
        return next && IsBlack(PixelAt(*next, 0, 0));
    }));
    frame = NextFrame(*camera, &last);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetWidth(), 640);
    EXPECT_TRUE(IsBlack(PixelAt(*frame, 159, 89)));
    EXPECT_FALSE(IsBlack(PixelAt(*frame, 160, 90)));
    EXPECT_FALSE(IsBlack(PixelAt(*frame, 479, 269)));
    EXPECT_TRUE(IsBlack(PixelAt(*frame, 480, 270)));
}

TEST_F(CameraLiveView, BusyAndGoneCamerasShowTheirStatusImages)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1", 1024, 576)));
    ASSERT_TRUE(StartStreaming(*camera));
    int32_t last = 0;
    ASSERT_NE(NextFrame(*camera, &last), nullptr);

    for (const bool busy : {true, false}) {
        ASSERT_TRUE(busy ? SimControl::SetBusy("S1") : SimControl::Unplug("S1"));
        ASSERT_TRUE(WaitUntil(
            [&] { return camera->GetStatus() == (busy ? CameraStatus::Busy : CameraStatus::NotFound); }));
        // Wider than 640 and taller than 480: the image at half size, centred.
        const auto expected = StatusImage(busy, 2);
        ASSERT_EQ(expected->GetWidth(), 960);
        std::unique_ptr<Frame> shown;
        ASSERT_TRUE(WaitUntil([&] {
            shown = NextFrame(*camera, &last);
            return shown && PixelAt(*shown, 512, 288) == PixelAt(*expected, 480, 270)
                && PixelAt(*shown, 32, 18) == PixelAt(*expected, 0, 0);
        })) << busy;
        EXPECT_EQ(shown->GetWidth(), 1024);
        EXPECT_TRUE(IsBlack(PixelAt(*shown, 31, 20)));
        EXPECT_TRUE(IsBlack(PixelAt(*shown, 40, 17)));
    }
}

TEST_F(CameraLiveViewCountingShortSleeps, ADecoderWaitingForARawFrameSleepsUntilOneComes)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1", 640, 360)));
    ASSERT_TRUE(StartStreaming(*camera));
    int32_t last = 0;
    ASSERT_NE(NextFrame(*camera, &last), nullptr);
    ASSERT_TRUE(SimControl::SetBusy("S1"));
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == CameraStatus::Busy; }));
    // Three status images, one a (shortened) second: a decoder that looked
    // every millisecond would sleep dozens of times meanwhile.
    shortSleeps = 0;
    for (int shown = 0; shown < 3; ++shown)
        ASSERT_TRUE(WaitUntil([&] { return NextFrame(*camera, &last) != nullptr; }));
    EXPECT_LE(shortSleeps.load(), 2);

    // Live view again: the waiting decoder wakes for the first raw frame.
    ASSERT_TRUE(SimControl::SetNormal("S1"));
    camera->SetStatusValue(CameraStatus::Streaming);
    EXPECT_TRUE(WaitUntil([&] {
        const auto frame = NextFrame(*camera, &last);
        return frame && !IsBlack(PixelAt(*frame, 0, 0));
    }));
}

TEST_F(CameraLiveView, AStatusImageFirstFixesTheSizeAndNoDeviceImagesStopWhileHeadless)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1", 640, 360)));
    camera->SetStatus(KPX_ERR_DEVICE_BUSY);
    int32_t last = 0;
    auto frame = NextFrame(*camera, &last);
    ASSERT_NE(frame, nullptr);
    // No size yet: a quarter of the image, which becomes the camera's size.
    EXPECT_EQ(frame->GetWidth(), 480);
    EXPECT_EQ(camera->GetFormat().height, 270);

    GlobalSettings::SetHeadlessMode(true);
    camera->SetStatusValue(CameraStatus::NotFound);
    // A busy image made before the switch may still arrive; then nothing, while
    // outside headless mode an image comes every few milliseconds.
    const auto quietFor100Ms = [&] {
        return !WaitUntil([&] { return static_cast<bool>(camera->AcquireFrame(&last, true)); },
            std::chrono::milliseconds(100));
    };
    EXPECT_TRUE(WaitUntil(quietFor100Ms, std::chrono::seconds(3)));
    GlobalSettings::SetHeadlessMode(false);
    EXPECT_NE(NextFrame(*camera, &last), nullptr);
}

TEST_F(CameraLiveView, OnlyDecodedImagesCount)
{
    struct Case {
        kpxsim::FrameFaultKind fault;
        const char* logged;
    };
    const Case cases[] = {
        {kpxsim::FRAME_FAULT_BAD_HEADER, "OnFrame: frame dropped, not a decoded image of Movrin Zarn R8"},
        {kpxsim::FRAME_FAULT_BAD_BODY, "OnFrame: frame dropped, not a decoded image of Movrin Zarn R8"},
        {kpxsim::FRAME_FAULT_EMPTY, nullptr},
        {kpxsim::FRAME_FAULT_OVERSIZED,
            "DownloadEvfCommand: live-view image of 67108865 bytes from Movrin Zarn R8 dropped"},
    };
    int serial = 0;
    for (const Case& c : cases) {
        const std::string name = "F" + std::to_string(++serial);
        auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", name, 320, 240, 0)));
        ASSERT_TRUE(StartStreaming(*camera));
        ASSERT_TRUE(SimControl::FailFrames(name, c.fault, 2));
        log.Skip();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(SimControl::StepFrames(name));
            ASSERT_TRUE(WaitUntil(
                [&] { return SimControl::Cameras().back().frames_delivered() == uint64_t(i + 1); }));
        }
        ASSERT_TRUE(WaitUntil([&] { return !c.logged || LogReader::Contains(log.NewTexts(), c.logged); }));
        EXPECT_EQ(camera->GetFormat().width, 0) << c.fault;
        int32_t last = 0;
        EXPECT_FALSE(camera->AcquireFrame(&last, true));

        ASSERT_TRUE(SimControl::StepFrames(name));
        auto frame = NextFrame(*camera, &last);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(camera->GetFormat().width, 320);
        EXPECT_EQ(camera->GetStatus(), CameraStatus::Streaming);
        SimControl::Unplug(name);
    }
}

TEST(CameraFrames, EmptyAndOddFramesAreDroppedAndFittingIsReusedOnlyForTheSameFormat)
{
    Camera camera(nullptr, nullptr);
    EXPECT_EQ(camera.OnFrame(RawFrame(0, 0, 0, 1)), KPX_ERR_OK);
    auto threeBytes = RawFrame(4, 4, 16, 1);
    threeBytes->SetBytesPerPixel(3);
    camera.OnFrame(std::move(threeBytes));
    auto shortData = RawFrame(4, 4, 16, 1);
    shortData->SetHeight(5);
    camera.OnFrame(std::move(shortData));
    // A proxy's frame one column past the pixel bound would fix a gigabyte-sized camera.
    camera.OnFrame(RawFrame(4097, 4096, 4097 * 4, 1));
    EXPECT_EQ(camera.GetFormat().width, 0);

    camera.OnFrame(RawFrame(8, 8, 32, 9));
    EXPECT_EQ(camera.GetFormat().width, 8);
    int32_t last = 0;
    auto take = [&] {
        const FrameLoan frame = camera.AcquireFrame(&last, true);
        auto copy = std::make_unique<Frame>();
        if (frame)
            copy->CopyFrom(frame.Get());
        return copy;
    };
    EXPECT_EQ(PixelAt(*take(), 0, 0), 0x09090909u);

    camera.OnFrame(RawFrame(4, 4, 16, 7));
    auto fitted = take();
    EXPECT_EQ(PixelAt(*fitted, 1, 1), 0u);
    EXPECT_EQ(PixelAt(*fitted, 2, 2), 0x07070707u);
    // The same size with wider rows is a new format: its rows are read with its own stride.
    auto padded = RawFrame(4, 4, 20, 0);
    for (int32_t y = 0; y < 4; ++y)
        std::memset(padded->GetData() + y * 20, 5, 16);
    camera.OnFrame(std::move(padded));
    fitted = take();
    for (int32_t y = 2; y < 6; ++y) {
        for (int32_t x = 2; x < 6; ++x)
            EXPECT_EQ(PixelAt(*fitted, x, y), 0x05050505u) << x << "," << y;
    }
}

// A camera not found shows its status picture every second: cameras of one
// size share one fitting of it, with the pixels each would fit for itself.
TEST(CameraFrames, CamerasOfOneSizeShareTheFittingOfAStatusPicture)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    const KETA::ImageFormat saved{1024 * 4, 4, 1024, 576};
    Camera own(nullptr, nullptr);
    Camera first(nullptr, nullptr);
    Camera second(nullptr, nullptr);
    const auto newest = [](Camera& camera) {
        int32_t last = 0;
        const FrameLoan frame = camera.AcquireFrame(&last, false);
        auto copy = std::make_unique<Frame>();
        copy->CopyFrom(frame.Get());
        return std::unique_ptr<const Frame>(std::move(copy));
    };
    for (Camera* camera : {&own, &first, &second}) {
        camera->OnFrame(Frame::Zeroed(saved));
        // Not the status picture itself: its own bytes, fitted by the camera.
        auto picture = std::make_unique<Frame>();
        picture->CopyFrom(StatusPictures::Show(Frame::StatusImage::NoDevice, 2).get());
        if (camera == &own)
            picture->GetData();
        else
            picture = StatusPictures::Show(Frame::StatusImage::NoDevice, 2);
        camera->OnFrame(std::move(picture));
    }
    const std::unique_ptr<const Frame> fittedByItself = newest(own);
    const std::unique_ptr<const Frame> shared = newest(first);
    EXPECT_EQ(newest(second)->GetData(), shared->GetData());
    EXPECT_TRUE(shared->HasSharedPixels());
    EXPECT_EQ(*shared->GetFormat(), saved);
    ASSERT_EQ(shared->GetLength(), fittedByItself->GetLength());
    EXPECT_TRUE(
        std::equal(shared->GetData(), shared->GetData() + shared->GetLength(), fittedByItself->GetData()));
    unsetenv("QVX_SYSTEM_ROOT");
}

TEST_F(CameraLiveViewOnAFakeClock, AFailedStartClearsItsBusyHold)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    SimControl::FailCall("KpxSetPropertyData", KPX_ERR_INTERNAL_ERROR, 1, "S1", kKpxPropID_EvfOutputDevice);
    EXPECT_TRUE(camera->StartStreamAsync());
    EXPECT_TRUE(WaitUntil([&] { return !manager->IsBusy(); }));
    EXPECT_FALSE(camera->IsLiveViewStartRequested());
    EXPECT_TRUE(WaitForText(log, "StartEvfCommand: error"));
}

TEST_F(CameraLiveView, AStartThatFindsLiveViewOnCompletesItself)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    ASSERT_TRUE(SimControl::ChangeProperty("S1", kKpxPropID_EvfOutputDevice, kKpxEvfOutput_Full));
    EXPECT_TRUE(WaitUntil([&] {
        return LogReader::Contains(log.NewTexts(), "HandlePropertyEvent: evf was externally started");
    }));
    EXPECT_EQ(camera->GetStatus(), CameraStatus::SessionOpen);
    ASSERT_TRUE(StartStreaming(*camera));
    EXPECT_FALSE(manager->IsBusy());
    EXPECT_TRUE(LogReader::Contains(log.NewTexts(), "StartEvfCommand: evf was already on"));
}

TEST_F(CameraLiveViewOnAFakeClock, ACompactCameraStartsThroughItsLens)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Pivra Q1", "P1")));
    ASSERT_TRUE(StartStreaming(*camera));
    std::vector<std::string> texts;
    EXPECT_TRUE(WaitForText(log, "HandlePropertyEvent: evf was internally started", &texts));
    EXPECT_TRUE(LogReader::Contains(texts, "HandlePropertyEvent: lens barrel opened"));

    // A camera that cannot open its lens ends the start at once.
    auto other = OpenCamera(Plug(UsbCamera("Movrin Pivra Q2", "P2")));
    SimControl::ClearJournal();
    SimControl::FailCall("KpxGetPropertyData", KPX_ERR_NOT_SUPPORTED, 1, "P2", kKpxPropID_LensBarrel);
    EXPECT_TRUE(other->StartStreamAsync());
    EXPECT_TRUE(WaitUntil([&] { return !manager->IsBusy(); }));
    EXPECT_EQ(CallCount("KpxSendCommand", "P2"), 0u);
    EXPECT_TRUE(
        LogReader::Contains(log.NewTexts(), "StartRemoteShootingCommand: remote shooting not supported"));
}

TEST_F(CameraLiveView, ALateReportDoesNotMakeABusyCameraStream)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    // The report of the live-view output comes only when the test lets it.
    cameratest::DispatcherBlocker blocker;

    EXPECT_TRUE(camera->StartStreamAsync());
    ASSERT_TRUE(WaitUntil([] {
        for (const auto& entry : SimControl::Journal("KpxSetPropertyData", "S1")) {
            if (entry.id() == kKpxPropID_EvfOutputDevice)
                return true;
        }
        return false;
    }));
    camera->SetStatus(KPX_ERR_DEVICE_BUSY);
    blocker.Release();
    EXPECT_TRUE(WaitUntil([&] { return !camera->IsLiveViewStartRequested(); }));
    EXPECT_EQ(camera->GetStatus(), CameraStatus::Busy);
    // The start's hold goes just after its request: waited for, not raced.
    EXPECT_TRUE(WaitUntil([&] { return !manager->IsBusy(); }));
}

TEST_F(CameraLiveView, LiveViewPausesWhileTheManagerIsBusy)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    ASSERT_TRUE(StartStreaming(*camera));
    {
        CameraBusy::Scope busy = manager->HoldApiBusy();
        EXPECT_TRUE(WaitUntil([&] { return camera->GetStatus() == CameraStatus::Paused; }));
    }
    EXPECT_TRUE(WaitUntil([&] { return camera->GetStatus() == CameraStatus::Streaming; }));
    // The line follows the status change, so it may come a moment after it.
    std::vector<std::string> texts;
    EXPECT_TRUE(
        WaitForText(log, "CameraCommandProcessor: unpausing streaming for Movrin Zarn R8 (S1)", &texts));
    EXPECT_TRUE(
        LogReader::Contains(texts, "CameraCommandProcessor: pausing streaming for Movrin Zarn R8 (S1)"));
}

TEST_F(CameraLiveView, AnUnrequestedStopRestartsLiveView)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    ASSERT_TRUE(StartStreaming(*camera));
    log.Skip();
    ASSERT_TRUE(SimControl::ChangeProperty("S1", kKpxPropID_EvfOutputDevice, 0));
    // The first start's line may still come after the skip: only one after the restart counts.
    std::vector<std::string> texts;
    EXPECT_TRUE(WaitUntil([&] {
        const auto fresh = log.NewTexts();
        texts.insert(texts.end(), fresh.begin(), fresh.end());
        const auto restart
            = std::find(texts.begin(), texts.end(), "HandlePropertyEvent: restarting streaming");
        return std::find(restart, texts.end(), "HandlePropertyEvent: evf was internally started")
            != texts.end();
    }));
    EXPECT_EQ(camera->GetStatus(), CameraStatus::Streaming);
}

TEST_F(CameraLiveView, WaitForFrameSizeGivesUp)
{
    Camera camera(manager.get(), nullptr);
    EXPECT_FALSE(camera.WaitForFrameSize());
    camera.OnFrame(RawFrame(8, 8, 32, 1));
    EXPECT_TRUE(camera.WaitForFrameSize());
}

TEST_F(CameraLiveViewOnAFakeClock, CameraWorkStopsCountingAsBusyAfterFiveSeconds)
{
    CameraBusy::Scope hold = manager->HoldCameraBusy();
    clock.Advance(5000);
    EXPECT_TRUE(manager->IsBusy());
    clock.Advance(1);
    EXPECT_FALSE(manager->IsBusy());
    EXPECT_TRUE(
        LogReader::Contains(log.NewTexts(), "CameraBusy: camera work took too long, live view resumes"));
    CameraBusy::Scope api = manager->HoldApiBusy();
    clock.Advance(60000);
    EXPECT_TRUE(manager->IsBusy());
}

TEST_F(CameraLiveViewOnAFakeClock, AStuckDownloadDoesNotHoldUpTheCamerasDeletion)
{
    ASSERT_NE(StreamHeldCamera("S1"), nullptr);
    ASSERT_TRUE(cameratest::HoldDownloads("S1"));
    EXPECT_FALSE(manager->HasStuckCamera());
    clock.Advance(CameraTiming::kStuckDownloadMs + 1);
    EXPECT_TRUE(manager->HasStuckCamera());

    manager->ClearCameras();
    EXPECT_TRUE(manager->GetCameras().empty());
    EXPECT_TRUE(manager->HasStuckCamera());
    ASSERT_TRUE(SimControl::HoldDownloads("S1", false));
    EXPECT_TRUE(WaitUntil([&] { return !manager->HasStuckCamera(); }));
    log.Skip();
    manager->ClearCameras();
    EXPECT_TRUE(LogReader::Contains(log.NewTexts(), "camera destroyed"));
}

TEST_F(CameraLiveViewOnAFakeClock, ACameraFoundWhileItsOldSelfRetiresKeepsItsSessionAndHandlers)
{
    ASSERT_NE(StreamHeldCamera("S1"), nullptr);
    ASSERT_TRUE(cameratest::HoldDownloads("S1"));
    clock.Advance(CameraTiming::kStuckDownloadMs + 1);
    manager->ClearCameras();
    ASSERT_TRUE(manager->HasStuckCamera());

    // Discovery while the old camera retires, then again once it has gone.
    manager->AutoOpenCameras();
    ASSERT_TRUE(SimControl::HoldDownloads("S1", false));
    ASSERT_TRUE(WaitUntil([&] { return !manager->HasStuckCamera(); }));
    manager->AutoOpenCameras();

    ASSERT_NE(manager->GetCamera("Movrin Zarn R8", "S1"), nullptr);
    const auto states = SimControl::Cameras();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states.front().session_open());
    log.Skip();
    ASSERT_TRUE(SimControl::SendStateEvent("S1", kKpxStateEvent_WillSoonShutDown));
    EXPECT_TRUE(WaitUntil([&] {
        return LogReader::Contains(log.NewTexts(), "HandleStateEvent: camera shutdown timer extended");
    }));
}

TEST_F(CameraLiveView, ThePreviewSendsTheCamerasFrames)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1", 640, 360)));
    TestPeer preview(PortName(PortKind::kCameraPreview, "Movrin Zarn R8.S1"));
    ASSERT_TRUE(preview.WaitUntilServing(std::chrono::seconds(5)));
    ASSERT_TRUE(StartStreaming(*camera));
    camera->StartPreview();
    ASSERT_TRUE(preview.WaitForRequests(1, std::chrono::seconds(10)));
    camera->StopPreview();
    const std::vector<uint8_t> message = preview.Requests().front();
    ASSERT_EQ(message.size(), 12u + 640 * 360 * 4);
    int32_t header[3];
    std::memcpy(header, message.data(), sizeof header);
    EXPECT_EQ(header[0], 640);
    EXPECT_EQ(header[1], 360);
    EXPECT_EQ(header[2], 4);
}
