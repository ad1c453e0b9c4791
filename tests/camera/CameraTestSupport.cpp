/*
 * Runs camera tests against a simulated SDK, with the test steering the simulator through
 * SimControl while the camera code reaches it by ordinary SDK calls. Cameras work on threads of
 * their own, so the helpers poll with WaitUntil for a state instead of assuming it after a call
 * returns. The fixture's SetUp starts the SDK before it makes the manager, and TearDown drops the
 * manager before the simulator is reset. Cameras made by OpenCamera belong to the test and must go
 * before the manager; those opened through the manager stay with it.
 */
#include "tests/camera/CameraTestSupport.h"

#include "core/GlobalSettings.h"
#include "core/Stopwatch.h"
#include "platform/kpxkit/SimRef.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

using kpxsim::SimControl;

namespace cameratest {

namespace {

// Caps a wait without removing it: 500 ms becomes 2 and 1 stays 1, so loops that sleep between
// tries still give other threads a turn.
void ShortSleep(int32_t ms)
{
    SleepMs(std::min(ms, 2));
}

} // namespace

CameraTiming FastTiming()
{
    CameraTiming timing;
    timing.sleepMs = ShortSleep;
    return timing;
}

CameraTiming FakeClock::Timing()
{
    CameraTiming timing;
    // The lambda keeps a pointer to this clock, so the clock must outlive every copy of the
    // timing. Sleeping does not move it; only Advance does.
    timing.nowMs = [this] { return Now(); };
    timing.sleepMs = ShortSleep;
    return timing;
}

bool WaitForText(qvxtest::LogReader& log, const std::string& text, std::vector<std::string>* seen)
{
    std::vector<std::string> texts;
    const bool found = WaitUntil([&] {
        const std::vector<std::string> fresh = log.NewTexts();
        // The reader returns each line once, so the lines are gathered across polls; otherwise
        // those read in an earlier round would be lost to `seen`, which is filled even when the
        // text never came.
        texts.insert(texts.end(), fresh.begin(), fresh.end());
        return qvxtest::LogReader::Contains(texts, text);
    });
    if (seen != nullptr)
        seen->insert(seen->end(), texts.begin(), texts.end());
    return found;
}

bool HoldDownloads(const std::string& serial)
{
    // The held count covers all cameras together and has to be exactly 1, so this suits a test
    // that holds one camera at a time.
    return SimControl::HoldDownloads(serial, true)
        && WaitUntil([] { return SimControl::HeldDownloadCount() == 1; });
}

// Rows are stride bytes apart and pixels 4 bytes: with a stride of 2560, pixel (2, 1) starts at
// byte 2568. Bytes 11 22 33 44 in hex give 0x11223344. The coordinates are not checked against the
// frame.
uint32_t PixelAt(const Frame& frame, int32_t x, int32_t y)
{
    const uint8_t* p
        = frame.GetData() + static_cast<size_t>(y) * frame.GetStride() + static_cast<size_t>(x) * 4;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

DispatcherBlocker::DispatcherBlocker()
{
    EXPECT_TRUE(SimControl::Plug(SimControl::UsbCamera("Movrin Zarn R8", "BLOCKER")));
    for (const kpxsim::CameraState& state : SimControl::Cameras()) {
        if (state.serial_number() == "BLOCKER")
            ref = kpxsim::ToRef(state.ref());
    }
    EXPECT_EQ(KpxOpenSession(ref), KPX_ERR_OK);
    EXPECT_EQ(KpxSetPropertyEventHandler(ref, kKpxPropertyEvent_All, Hold, this), KPX_ERR_OK);
    // This change makes the SDK call Hold on its callback thread. Once `entered` is seen, that
    // thread is occupied, and events raised after the constructor returns queue up behind it.
    EXPECT_TRUE(SimControl::ChangeProperty("BLOCKER", kKpxPropID_Av, 0x38));
    EXPECT_TRUE(WaitUntil([this] { return entered.load(); }));
}

void DispatcherBlocker::Release()
{
    // The exchange lets only the first call through, so the destructor may follow an explicit
    // Release. Setting the flag before the handler is detached lets the loop in Hold end.
    if (released.exchange(true))
        return;
    KpxSetPropertyEventHandler(ref, kKpxPropertyEvent_All, nullptr, nullptr);
}

KpxError DispatcherBlocker::Hold(KpxPropertyEvent, KpxPropertyID, uint32_t, void* context)
{
    auto* blocker = static_cast<DispatcherBlocker*>(context);
    blocker->entered = true;
    while (!blocker->released)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return KPX_ERR_OK;
}

void SimCameraTest::SetUp()
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    GlobalSettings::SetLogLevel(4, false);
    GlobalSettings::SetHeadlessMode(false);
    ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    // MakeTiming and CameraEvents are virtual, so they are called here and not in a constructor,
    // where a derived fixture's override would not yet apply.
    manager = std::make_unique<CameraManager>(MakeTiming(), CameraEvents());
    log.Skip();
}

void SimCameraTest::TearDown()
{
    manager.reset();
    SimControl::Reset();
    unsetenv("QVX_SYSTEM_ROOT");
}

kpxsim::Camera SimCameraTest::UsbCamera(
    const std::string& model, const std::string& serial, uint32_t width, uint32_t height, uint32_t rate)
{
    kpxsim::Camera wanted = SimControl::UsbCamera(model, serial);
    wanted.set_frame_width(width);
    wanted.set_frame_height(height);
    wanted.set_frame_rate(rate);
    return wanted;
}

KpxCameraRef SimCameraTest::Plug(const kpxsim::Camera& wanted)
{
    std::string error;
    EXPECT_TRUE(SimControl::Plug(wanted, &error)) << error;
    return RefOf(wanted.serial_number());
}

KpxCameraRef SimCameraTest::RefOf(const std::string& serial)
{
    for (const kpxsim::CameraState& state : SimControl::Cameras()) {
        if (state.serial_number() == serial)
            return kpxsim::ToRef(state.ref());
    }
    return nullptr;
}

// Follows the order a camera needs: device info, then the session, then the manager's setup.
// Failed steps are reported but do not stop the rest, so a camera is returned in any case.
std::unique_ptr<Camera> SimCameraTest::OpenCamera(KpxCameraRef ref)
{
    auto camera = std::make_unique<Camera>(manager.get(), ref);
    EXPECT_EQ(camera->LoadDeviceInfo(), KPX_ERR_OK);
    EXPECT_EQ(camera->OpenSession(), KPX_ERR_OK);
    EXPECT_TRUE(manager->InitializeCamera(camera.get()));
    return camera;
}

bool SimCameraTest::StartStreaming(Camera& camera)
{
    return camera.StartStreamAsync()
        && WaitUntil([&] { return camera.GetStatus() == CameraStatus::Streaming; });
}

Camera* SimCameraTest::StreamHeldCamera(const std::string& serial)
{
    Plug(UsbCamera("Movrin Zarn R8", serial));
    if (!manager->OpenCamera("Movrin Zarn R8", serial, true, false))
        return nullptr;
    Camera* camera = manager->GetCamera("Movrin Zarn R8", serial);
    return camera != nullptr && StartStreaming(*camera) ? camera : nullptr;
}

std::unique_ptr<Frame> SimCameraTest::NextFrame(Camera& camera, int32_t* last)
{
    std::unique_ptr<Frame> copy;
    WaitUntil([&] {
        const FrameLoan frame = camera.AcquireFrame(last, true);
        if (!frame)
            return false;
        copy = std::make_unique<Frame>();
        // The loan ends with this lambda, so the pixels are copied into a frame the test owns. The
        // result is null when no frame came in time.
        copy->CopyFrom(frame.Get());
        return true;
    });
    return copy;
}

size_t SimCameraTest::CallCount(const std::string& call, const std::string& serial)
{
    return SimControl::Journal(call, serial).size();
}

} // namespace cameratest
