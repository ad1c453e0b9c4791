// A camera's setting changes, collected until they settle and then reloaded
// once: the quiet period and the latest reload, on a clock the test moves.
#include "camera/CameraSettingEventHandler.h"
#include "camera/CameraSettings.h"
#include "platform/Mutex.h"
#include "tests/camera/CameraTestSupport.h"

#include <gtest/gtest.h>

#include <future>

using cameratest::FakeClock;
using cameratest::SimCameraTest;
using cameratest::WaitUntil;
using kpxsim::SimControl;

namespace {

// Gives each test an open simulated camera whose manager runs on the test's own clock. Nothing
// falls due until a test calls Advance, so the deadlines can be checked to the millisecond.
class SettingEvents : public SimCameraTest {
protected:
    CameraTiming MakeTiming() override { return clock.Timing(); }

    void SetUp() override
    {
        SimCameraTest::SetUp();
        camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    }

    void TearDown() override
    {
        // The camera was built with a pointer to the manager, which the base TearDown destroys, so
        // the camera has to go first.
        camera.reset();
        SimCameraTest::TearDown();
    }

    // A full reload asks for one description per setting type, so the call count divided by the
    // number of types gives whole reloads. The division rounds down: a reload still under way is
    // not counted until its last description call.
    static size_t Reloads() { return CallCount("KpxGetPropertyDesc", "S1") / CameraSettings::kLastType; }

    void Push(CameraSettingEventHandler& handler, uint32_t property)
    {
        handler.PushEvent(PropertyEvent{kKpxPropertyEvent_PropertyChanged, property, 0, camera.get()});
    }

    // The manager's timing reads this clock through a pointer, so it has to outlive the manager.
    // It does, because TearDown drops the manager before the members are destroyed.
    FakeClock clock;
    std::unique_ptr<Camera> camera;
};

} // namespace

TEST_F(SettingEvents, ABurstIsReloadedOnceAfterItsQuietPeriod)
{
    CameraSettingEventHandler handler(camera.get());
    const size_t before = Reloads();
    for (int i = 0; i < 10; ++i) {
        Push(handler, i % 2 == 0 ? kKpxPropID_Av : kKpxPropID_ISOSpeed);
        EXPECT_FALSE(handler.ProcessEvents());
        clock.Advance(100);
    }
    // The last push came at 900 ms and the loop left the clock at 1000, so 100 ms of quiet have
    // passed. This step brings that to one millisecond short of the quiet period, and the next one
    // completes it.
    clock.Advance(CameraTiming::kSettingQuietMs - 101);
    EXPECT_FALSE(handler.ProcessEvents());
    clock.Advance(1);
    EXPECT_TRUE(handler.ProcessEvents());
    EXPECT_EQ(Reloads(), before + 1);
    clock.Advance(10000);
    EXPECT_FALSE(handler.ProcessEvents());
}

TEST_F(SettingEvents, ChangesThatNeverStopAreReloadedEveryTwoSeconds)
{
    CameraSettingEventHandler handler(camera.get());
    std::vector<int64_t> reloadTimes;
    // Pushes 100 ms apart never leave a quiet period, so only the upper limit triggers. The push
    // at 2000 belongs to the reload at 2000; the next pending change is the one at 2100, which
    // gives 4100.
    for (int64_t t = 0; t <= 4500; t += 100) {
        Push(handler, kKpxPropID_Tv);
        if (handler.ProcessEvents())
            reloadTimes.push_back(t);
        clock.Advance(100);
    }
    // The first change after a reload starts the next two seconds.
    EXPECT_EQ(reloadTimes, (std::vector<int64_t>{2000, 4100}));
}

TEST_F(SettingEvents, AChangeDuringAReloadNeitherWaitsForItNorIsLost)
{
    CameraSettingEventHandler handler(camera.get());
    Push(handler, kKpxPropID_Av);
    clock.Advance(CameraTiming::kSettingQuietMs);
    // Declared before the lock on purpose: the destructor of a std::async future waits for its
    // task, and the lock, destroyed first, lets a blocked reload finish.
    std::future<bool> reload;
    std::future<void> push;
    // The reload waits for the settings lock the test holds.
    UniqueLock settingsLock(CameraSettings::LoadApplyMutex());
    reload = std::async(std::launch::async, [&] { return handler.ProcessEvents(); });
    const bool reloading = WaitUntil([&] { return manager->IsBusy(); });
    if (reloading)
        push = std::async(std::launch::async, [&] { Push(handler, kKpxPropID_Tv); });
    // The push has to complete while the settings lock is still held, which shows that it does not
    // wait for the reload.
    const bool pushed = reloading && push.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    settingsLock.Unlock();
    ASSERT_TRUE(reloading);
    EXPECT_TRUE(pushed);
    EXPECT_TRUE(reload.get());
    // The second push was stamped with the unmoved clock, so it falls due one quiet period later
    // and causes a reload of its own.
    clock.Advance(CameraTiming::kSettingQuietMs);
    EXPECT_TRUE(handler.ProcessEvents());
}

TEST_F(SettingEvents, OnlySettingPropertiesArePushed)
{
    CameraSettingEventHandler handler(camera.get());
    Push(handler, kKpxPropID_EvfOutputDevice);
    Push(handler, 0x2000);
    clock.Advance(CameraTiming::kSettingLatestMs);
    EXPECT_FALSE(handler.ProcessEvents());
}

TEST_F(SettingEvents, ACameraSideChangeReloadsButAZoomChangeDoesNot)
{
    const size_t before = Reloads();
    ASSERT_TRUE(SimControl::ChangeProperty("S1", kKpxPropID_Zoom, 3));
    // This wait is meant to time out, so its result is ignored. Each poll moves the clock 100 ms,
    // which takes it past any deadline a zoom change could have set.
    WaitUntil(
        [&] {
            clock.Advance(100);
            return Reloads() > before;
        },
        std::chrono::milliseconds(200));
    EXPECT_EQ(Reloads(), before);

    ASSERT_TRUE(SimControl::ChangeProperty("S1", kKpxPropID_Av, 0x38));
    EXPECT_TRUE(WaitUntil([&] {
        clock.Advance(100);
        return Reloads() > before;
    }));
    // The reload count rises with the description calls, which can be before the new values are in
    // place, so the value is waited for separately.
    EXPECT_TRUE(WaitUntil([&] { return camera->GetSettingsCopy()->Get(1)->GetCurrentValue() == 0x38; }));
    // The reload's busy hold ends with it.
    EXPECT_TRUE(WaitUntil([&] { return !manager->IsBusy(); }));
}
