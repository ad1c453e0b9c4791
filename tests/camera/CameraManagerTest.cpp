// The camera manager on the simulated SDK: discovery, binding a camera that
// comes back to the camera already held, the limit of five streaming
// cameras, closing, and plugging under load.
#include "core/Stopwatch.h"
#include "tests/camera/CameraTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <thread>

using cameratest::DispatcherBlocker;
using cameratest::SimCameraTest;
using cameratest::WaitUntil;
using kpxsim::SimControl;
using qvxtest::LogReader;

namespace {

// The tests look at the manager from two sides: what its Camera objects say, and what the
// simulated SDK recorded in its journal or reports as state. SessionOpenInSdk gives the second
// view of a session, so a camera that merely believes itself open or closed is found out.
class CameraManagerTest : public SimCameraTest {
protected:
    // False also for a serial the simulator does not list, so a false result means a closed
    // session only for a camera known to be plugged.
    static bool SessionOpenInSdk(const std::string& serial)
    {
        for (const auto& state : SimControl::Cameras()) {
            if (state.serial_number() == serial)
                return state.session_open();
        }
        return false;
    }
};

} // namespace

// Follows one camera through opening, unplugging and plugging in again. The held Camera object
// must survive with the same address, as others may keep pointers to it, and take on the new SDK
// ref.
TEST_F(CameraManagerTest, ACameraThatComesBackIsBoundToItsHeldEntry)
{
    Plug(UsbCamera("Movrin Zarn R8", "S1"));
    Plug(UsbCamera("Movrin Zarn R9", "S2"));
    // Opened in the reverse order of plugging, so that the lookup with empty names below shows
    // that it goes by the order held, S2 first.
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R9", "S2", true, false));
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    EXPECT_FALSE(manager->OpenCamera("Movrin Zarn R7", "S3", true, false));
    Camera* held = manager->GetCamera("Movrin Zarn R8", "S1");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(manager->GetCamera("", ""), manager->GetCamera("Movrin Zarn R9", "S2"));
    EXPECT_EQ(held->GetStatus(), CameraStatus::SessionOpen);

    ASSERT_TRUE(SimControl::Unplug("S1"));
    // The loss is not certain to be noticed by the time Unplug returns. Plugging in again before
    // the status changes would leave the old binding in place.
    ASSERT_TRUE(WaitUntil([&] { return held->GetStatus() == CameraStatus::NotFound; }));
    Plug(UsbCamera("Movrin Zarn R8", "S1"));
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    EXPECT_EQ(manager->GetCamera("Movrin Zarn R8", "S1"), held);
    EXPECT_EQ(manager->GetCameras().size(), 2u);
    EXPECT_EQ(held->GetStatus(), CameraStatus::SessionOpen);
    EXPECT_EQ(held->GetRef(), RefOf("S1"));
    // Its handlers are on the new ref.
    log.Skip();
    // The event is sent by the simulator, so the log line can appear only if a handler was
    // attached again when the camera was bound.
    ASSERT_TRUE(SimControl::SendStateEvent("S1", kKpxStateEvent_WillSoonShutDown));
    EXPECT_TRUE(WaitUntil([&] {
        return LogReader::Contains(log.NewTexts(), "HandleStateEvent: camera shutdown timer extended");
    }));
}

TEST_F(CameraManagerTest, OnlyACameraNotOpenHereIsBoundAgainAndAFailedBindPostsNothing)
{
    Plug(UsbCamera("Movrin Zarn R8", "S1"));
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    Camera* held = manager->GetCamera("Movrin Zarn R8", "S1");
    // Not in the manager's list, this camera only shares the held one's model and serial, which is
    // enough for ReconnectCamera to look for a match.
    Camera stranger(manager.get(), nullptr);
    stranger.SetModelName("Movrin Zarn R8");
    stranger.SetSerialNumber("S1");
    // Starts true so that the check below proves the refused call wrote false to it.
    bool initialized = true;
    EXPECT_FALSE(manager->ReconnectCamera(&stranger, false, &initialized));
    EXPECT_FALSE(initialized);
    EXPECT_EQ(held->GetRef(), RefOf("S1"));

    ASSERT_TRUE(SimControl::Unplug("S1"));
    ASSERT_TRUE(WaitUntil([&] { return held->GetStatus() == CameraStatus::NotFound; }));
    Plug(UsbCamera("Movrin Zarn R8", "S1"));
    // The camera is back, but attaching its state handler fails. The binding breaks off partway,
    // and what was done up to then has to be undone.
    SimControl::FailCall("KpxSetCameraStateEventHandler", KPX_ERR_INTERNAL_ERROR, 1, "S1");
    CameraManager::CameraList found;
    ASSERT_TRUE(manager->GetAvailableCameras(found, true, false));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(manager->ReconnectCamera(found.front().get(), true, &initialized));
    EXPECT_FALSE(initialized);
    // Released only after the last use of found.front(), since the list holds the discovered
    // cameras.
    manager->FreeCameraList(found);
    // Still held, closed again.
    EXPECT_EQ(manager->GetCamera("Movrin Zarn R8", "S1"), held);
    // After the failed binding the held camera must be left with neither ref nor open session, so
    // that a later attempt can start afresh.
    EXPECT_EQ(held->GetRef(), nullptr);
    EXPECT_FALSE(held->IsSessionOpen());
    EXPECT_TRUE(LogReader::Contains(
        log.NewTexts(), "InitializeCamera: error setting up KpxSetCameraStateEventHandler"));
}

TEST_F(CameraManagerTest, ListingLeavesAHeldCamerasSessionAndHandlersAlone)
{
    Plug(UsbCamera("Movrin Zarn R8", "S1"));
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    Camera* held = manager->GetCamera("Movrin Zarn R8", "S1");
    // Failed, but still plugged: discovery lists it again.
    held->SetStatusValue(CameraStatus::NotFound);
    // Cleared after the first opening, so the counts below belong to the listing alone.
    SimControl::ClearJournal();
    // No such camera is plugged, so this fails; it is called for the listing it sets off, which
    // comes across S1 on the way.
    EXPECT_FALSE(manager->OpenCamera("Movrin Zarn R1", "OTHER", true, false));
    // The listing opens a session on S1 too. It must not close it again, because that would end
    // the session the held camera is still using.
    EXPECT_EQ(CallCount("KpxOpenSession", "S1"), 1u);
    EXPECT_EQ(CallCount("KpxCloseSession", "S1"), 0u);
    EXPECT_TRUE(SessionOpenInSdk("S1"));
    EXPECT_TRUE(held->IsSessionOpen());
    log.Skip();
    ASSERT_TRUE(SimControl::SendStateEvent("S1", kKpxStateEvent_WillSoonShutDown));
    EXPECT_TRUE(WaitUntil(
        [&] { return LogReader::Contains(log.NewTexts(), "HandleStateEvent: camera shutting down soon"); }));
}

TEST_F(CameraManagerTest, AtMostFiveCamerasStartAndPendingStartsCount)
{
    // Seven are plugged against a limit of five, so two are left over that a wrong count would let
    // in.
    for (int i = 1; i <= 7; ++i)
        Plug(UsbCamera("Movrin Zarn R8", "C" + std::to_string(i), 64, 48, 0));
    {
        // No camera reports its live view on yet: their starts stay pending.
        DispatcherBlocker blocker;
        manager->AutoOpenCameras();
        EXPECT_EQ(manager->GetCameras().size(), 5u);
        // None is streaming yet, but the five started ones already count. Otherwise the second
        // call would take C6 and C7 as well and exceed the limit once all came on.
        EXPECT_EQ(manager->GetStreamingCameraCount(), 5);
        manager->AutoOpenCameras();
        EXPECT_EQ(manager->GetCameras().size(), 5u);
    }
    // The blocker went at the end of the block above, so the held-back reports can now arrive and
    // the pending starts complete.
    EXPECT_TRUE(WaitUntil([&] {
        const auto held = manager->GetCameras();
        return std::all_of(
            held.begin(), held.end(), [](Camera* c) { return c->GetStatus() == CameraStatus::Streaming; });
    }));
    // Still five: a start that turns into a running stream is counted once, not as both.
    EXPECT_EQ(manager->GetStreamingCameraCount(), 5);
    manager->AutoOpenCameras();
    EXPECT_EQ(manager->GetCameras().size(), 5u);

    // With four streaming, one more is taken: the closed one, bound again first.
    Camera* closed = manager->GetCameras().front();
    // Closing gives one place back, 5 - 1 = 4, but the camera stays in the list.
    manager->CloseCamera(closed);
    EXPECT_EQ(manager->GetStreamingCameraCount(), 4);
    manager->AutoOpenCameras();
    // The size stays 5 because the free place goes to the closed camera that is already held, not
    // to C6 or C7, which would make it 6.
    EXPECT_EQ(manager->GetCameras().size(), 5u);
    EXPECT_EQ(manager->GetStreamingCameraCount(), 5);
    EXPECT_TRUE(WaitUntil([&] { return closed->GetStatus() == CameraStatus::Streaming; }));
}

// Closing ends the session and clears the ref, yet the entry stays. The status becomes NotFound
// even though the camera is still plugged in, which lets the next opening bind it again.
TEST_F(CameraManagerTest, ClosingLetsGoOfTheSdkButKeepsTheCamera)
{
    Plug(UsbCamera("Movrin Zarn R8", "S1"));
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    Camera* camera = manager->GetCamera("Movrin Zarn R8", "S1");
    manager->CloseAllCameras();
    EXPECT_EQ(camera->GetStatus(), CameraStatus::NotFound);
    EXPECT_EQ(camera->GetRef(), nullptr);
    EXPECT_FALSE(SessionOpenInSdk("S1"));
    EXPECT_EQ(manager->GetCamera("Movrin Zarn R8", "S1"), camera);
    // And it is bound again when it is opened.
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    EXPECT_EQ(manager->GetCamera("Movrin Zarn R8", "S1"), camera);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::SessionOpen);
}

// One thread plugs and unplugs, one asks for states, and this one opens, closes and removes
// cameras, for a second and a half. Afterwards no identity may be held twice, whatever the
// interleaving was.
TEST_F(CameraManagerTest, PluggingWhileTheManagerWorksKeepsOneEntryPerIdentity)
{
    const std::vector<std::string> serials = {"P1", "P2", "P3"};
    std::atomic<bool> stop{false};
    std::thread plugger([&] {
        for (int round = 0; !stop; ++round) {
            // Each visit flips one camera, as Unplug fails if it is not plugged. P1 is plugged in
            // round 0, unplugged in round 3 and plugged again in round 6.
            const std::string& serial = serials[static_cast<size_t>(round) % serials.size()];
            if (!SimControl::Unplug(serial))
                SimControl::Plug(UsbCamera("Movrin Zarn R8", serial, 64, 48, 60));
            SleepMs(3);
        }
    });
    // What other threads ask of the manager while it works: the kill switch,
    // the cameras' busy states.
    std::thread watcher([&] {
        while (!stop) {
            manager->HasStuckCamera();
            manager->GetStreamingCameraCount();
            // The scope ends with each pass of the loop, so the manager keeps going in and out of
            // the busy state while the other calls run.
            CameraBusy::Scope busy = manager->HoldCameraBusy();
            manager->IsBusy();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // The periods 7, 11 and 13 share no factor, so the steps meet in changing combinations:
    // removal first runs in round 6, closing in round 10, clearing in round 12, and the first two
    // meet in round 76.
    for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
        manager->AutoOpenCameras();
        manager->OpenCamera(
            "Movrin Zarn R8", serials[static_cast<size_t>(round) % serials.size()], true, false);
        // Using these pointers is sound because removal and clearing happen on this thread only.
        // The watcher keeps to calls that hand out no camera.
        for (Camera* camera : manager->GetCameras())
            camera->GetFormat();
        if (round % 7 == 6)
            manager->RemoveUnusedCameras({manager->GetCamera("", "")});
        if (round % 11 == 10)
            manager->CloseAllCameras();
        if (round % 13 == 12)
            manager->ClearCameras();
    }
    // Both helper threads loop on this flag and use locals of this test, so they have to be
    // stopped and joined before it returns.
    stop = true;
    plugger.join();
    watcher.join();
    std::set<std::string> identities;
    for (Camera* camera : manager->GetCameras())
        EXPECT_TRUE(identities.insert(camera->GetId()).second) << camera->GetId();
}

TEST_F(CameraManagerTest, InitializingACameraAttachesItsHandlersAndSetsItsClockOrSaysWhatFailed)
{
    Plug(UsbCamera("Movrin Zarn R8", "S1"));
    struct Case {
        const char* call; // null: nothing fails
        uint32_t id;
        const char* error;
        size_t clockWrites; // tried before it stopped
    };
    // The order of work can be read from the last column. Handlers come first, so their failure
    // leaves 0 clock writes. Then come time, time zone and summer time, where the failing write is
    // counted too: 1, 2 and 3.
    const Case cases[] = {
        {nullptr, 0, nullptr, 3},
        {"KpxSetPropertyEventHandler", 0, "InitializeCamera: error setting up KpxSetPropertyEventHandler", 0},
        {"KpxSetObjectEventHandler", 0, "InitializeCamera: error setting up KpxSetObjectEventHandler", 0},
        {"KpxSetCameraStateEventHandler", 0,
            "InitializeCamera: error setting up KpxSetCameraStateEventHandler", 0},
        {"KpxSetPropertyData", kKpxPropID_UTCTime,
            "InitializeCamera: kKpxPropID_UTCTime initialization error", 1},
        {"KpxSetPropertyData", kKpxPropID_TimeZone,
            "InitializeCamera: kKpxPropID_TimeZone initialization error", 2},
        {"KpxSetPropertyData", kKpxPropID_SummerTimeSetting,
            "InitializeCamera: kKpxPropID_SummerTimeSetting initialization error", 3},
    };
    for (const Case& c : cases) {
        const std::string what = c.error != nullptr ? c.error : "no failure";
        CameraManager::CameraList found;
        ASSERT_TRUE(manager->GetAvailableCameras(found, true, false));
        ASSERT_EQ(found.size(), 1u);
        // Cleared after the listing, so that property writes made during discovery would not be
        // counted as clock writes.
        SimControl::ClearJournal();
        if (c.call != nullptr) {
            ASSERT_TRUE(SimControl::FailCall(c.call, KPX_ERR_INTERNAL_ERROR, 1, "S1", c.id));
        }
        log.Skip();
        // Taken before the call, so the time written to the camera must lie between this value and
        // the one read afterwards, in seconds.
        const int64_t before = std::time(nullptr);
        EXPECT_EQ(manager->InitializeCamera(found.front().get()), c.call == nullptr) << what;
        const auto writes = SimControl::Journal("KpxSetPropertyData", "S1");
        EXPECT_EQ(writes.size(), c.clockWrites) << what;
        if (c.error != nullptr) {
            EXPECT_TRUE(LogReader::Contains(log.NewTexts(), c.error)) << what;
        } else {
            // Fatal where the check above was not, because the entries are indexed next.
            ASSERT_EQ(writes.size(), 3u);
            EXPECT_EQ(writes[0].id(), kKpxPropID_UTCTime);
            EXPECT_GE(writes[0].value(), before);
            EXPECT_LE(writes[0].value(), std::time(nullptr));
            EXPECT_EQ(writes[1].id(), kKpxPropID_TimeZone);
            EXPECT_EQ(writes[2].id(), kKpxPropID_SummerTimeSetting);
        }
        // Keeps a failure set for this row from reaching the listing or the calls of the next one.
        SimControl::ClearFailures();
        manager->FreeCameraList(found);
    }
}

TEST_F(CameraManagerTest, SettingBusyWaitsTenLooksAtMostForStreamingCamerasToPause)
{
    // Looks taken on this thread; shared, since camera threads sleep through it until teardown.
    const auto looks = std::make_shared<std::atomic<int>>(0);
    CameraTiming timing = cameratest::FastTiming();
    // The old sleep function is copied into the capture before the assignment replaces it; calling
    // timing.sleepMs from inside would lead back into this function. The thread id and length keep
    // other threads' sleeps and other waits out of the count.
    timing.sleepMs = [looks, self = std::this_thread::get_id(), sleep = timing.sleepMs](int32_t ms) {
        if (std::this_thread::get_id() == self && ms == CameraTiming::kStreamingWaitMs)
            ++*looks;
        sleep(ms);
    };
    // The fixture's manager was built with its own timing, so a new one is needed for the counting
    // sleep to be used.
    manager.reset();
    manager = std::make_unique<CameraManager>(timing);
    Camera* camera = StreamHeldCamera("S1");
    ASSERT_NE(camera, nullptr);
    // A download that does not return: the camera cannot pause.
    ASSERT_TRUE(cameratest::HoldDownloads("S1"));
    *looks = 0;
    // Waits on this thread for the camera to pause and gives up after kStreamingWaits sleeps, so a
    // stuck download cannot block the caller for good. The scope is kept in a variable, as the
    // busy state lasts only as long as it does.
    CameraBusy::Scope api = manager->HoldApiBusy();
    EXPECT_EQ(*looks, CameraTiming::kStreamingWaits);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::Streaming);

    // With the download let go, the camera can answer the busy state that is still held and
    // pauses.
    ASSERT_TRUE(SimControl::HoldDownloads("S1", false));
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == CameraStatus::Paused; }));
    *looks = 0;
    // No streaming camera is left to wait for, so becoming busy costs no sleep at all.
    CameraBusy::Scope work = manager->HoldCameraBusy();
    EXPECT_EQ(*looks, 0);
}

TEST_F(CameraManagerTest, TheCameraAddedHandlerGoesBeforeTheCamerasWhenTheManagerDoes)
{
    Plug(UsbCamera("Movrin Zarn R8", "S1"));
    ASSERT_TRUE(manager->OpenCamera("Movrin Zarn R8", "S1", true, false));
    // Drops the calls made while the manager was set up, leaving one handler call to find: the one
    // that detaches it during destruction.
    SimControl::ClearJournal();
    manager.reset();
    const auto detached = SimControl::Journal("KpxSetCameraAddedHandler");
    const auto closed = SimControl::Journal("KpxCloseSession", "S1");
    ASSERT_EQ(detached.size(), 1u);
    ASSERT_EQ(closed.size(), 1u);
    // Sequence numbers order calls of different kinds against each other. Detaching has to come
    // first, or a newly plugged camera could be announced to a manager whose cameras are already
    // going.
    EXPECT_LT(detached[0].sequence(), closed[0].sequence());
}
