// A camera's commands and sessions on the simulated SDK: what each sends, how
// failures map the camera's status, and what a camera may and may not close;
// and the camera's threads and SDK callbacks outliving what their work throws.
#include "camera/CameraCallbacks.h"
#include "camera/CameraCommand.h"
#include "camera/CloseSessionCommand.h"
#include "camera/PushToFocusCommand.h"
#include "core/GlobalSettings.h"
#include "tests/camera/CameraTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using cameratest::SimCameraTest;
using cameratest::WaitUntil;
using kpxsim::SimControl;
using qvxtest::LogReader;

namespace {

// Drives Camera objects against the simulated SDK and checks each step by its return value, the
// camera's status, the log or the SDK's call journal. Fixture tests plug in a camera, usually open
// it, script a failure or a device state through SimControl and then run one operation. The log
// reader hands out only lines not read before, and the journal keeps growing, so tests skip or
// clear them just before the step they measure. Results that come from camera threads or SDK
// callbacks are polled with WaitUntil. Two tests build a Camera without manager or SDK reference
// to check plain calculations.
class CameraCommands : public SimCameraTest {};

// Asks the simulator rather than the Camera, so a session the camera has forgotten but the SDK
// still holds shows up. An unknown serial number also gives false, so a false result alone does
// not prove that the camera was found.
bool SessionOpenInSdk(const std::string& serial)
{
    for (const auto& state : SimControl::Cameras()) {
        if (state.serial_number() == serial)
            return state.session_open();
    }
    return false;
}

// Keeps a camera's processor thread in one queued command until released, so
// that the statuses a test sets make the thread neither download nor log.
class ProcessorHold final : public CameraCommand {
public:
    ProcessorHold(Camera* target, std::atomic<bool>& heldFlag, const std::atomic<bool>& releasedFlag)
        : CameraCommand(target)
        , held(heldFlag)
        , released(releasedFlag)
    {}

    // Runs on the camera's processor thread and has no timeout: until the release flag is set,
    // that thread takes no other command and cannot be joined.
    KpxError Execute() override
    {
        // Set before the loop, so a test that sees it knows the thread is already inside this
        // command.
        held = true;
        while (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return KPX_ERR_OK;
    }

private:
    std::atomic<bool>& held;
    const std::atomic<bool>& released;
};

// A clock that throws while broken: every camera thread and callback reads it
// early in its work.
class CameraWorkThatThrows : public SimCameraTest {
protected:
    CameraTiming MakeTiming() override
    {
        CameraTiming timing = cameratest::FastTiming();
        // The flag is read on each call, so a test can break and mend the clock while the camera's
        // threads are running.
        timing.nowMs = [this] {
            if (broken)
                throw std::runtime_error("clock broke");
            using namespace std::chrono;
            return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        };
        return timing;
    }

    // Atomic because the test thread writes it while camera threads read it. It starts false so
    // that the camera can open normally first.
    std::atomic<bool> broken{false};
};

} // namespace

TEST_F(CameraWorkThatThrows, IsLoggedAndTheCameraGoesOn)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    {
        // Mended on every way out, before the camera goes.
        const struct Mend {
            std::atomic<bool>& flag;
            ~Mend() { flag = false; }
        } mend{broken};
        broken = true;
        // Both handlers are called directly on the test's thread, as the SDK would call them. They
        // have to catch the exception themselves and still answer KPX_ERR_OK.
        EXPECT_EQ(HandlePropertyEvent(kKpxPropertyEvent_PropertyChanged, kKpxPropID_Av, 0, camera.get()),
            KPX_ERR_OK);
        EXPECT_EQ(HandleStateEvent(kKpxStateEvent_WillSoonShutDown, 0, camera.get()), KPX_ERR_OK);
        // Lines are collected over all polls: the three thread messages come at their own pace,
        // and a line handed out in one poll is not handed out again in the next.
        std::vector<std::string> texts;
        const std::vector<std::string> expected = {"HandlePropertyEvent: clock broke",
            "HandleStateEvent: clock broke", "CameraCommandProcessor: clock broke",
            "FrameDecompressor: clock broke", "CameraSettingEventHandler: clock broke"};
        EXPECT_TRUE(WaitUntil([&] {
            const auto fresh = log.NewTexts();
            texts.insert(texts.end(), fresh.begin(), fresh.end());
            return std::all_of(expected.begin(), expected.end(),
                [&](const std::string& text) { return LogReader::Contains(texts, text); });
        }));
    }
    // The threads are still there: live view starts and frames arrive.
    ASSERT_TRUE(StartStreaming(*camera));
    int32_t last = 0;
    EXPECT_NE(NextFrame(*camera, &last), nullptr);
}

TEST(Camera, SetStatusMapsSdkCodes)
{
    GlobalSettings::SetLogLevel(4, false);
    Camera camera(nullptr, nullptr);
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    // Released on every way out, before the camera joins its threads.
    const struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } release{released};
    camera.Enqueue(std::make_unique<ProcessorHold>(&camera, held, released));
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    // Made only once the processor thread is held, because each case below compares all new lines
    // with exactly one text; a stray line from that thread would fail it.
    qvxtest::LogReader log;
    struct Case {
        KpxError code;
        CameraStatus before;
        CameraStatus after;
        const char* logged;
    };
    // Each starting status differs from the expected one, except for KPX_ERR_OBJECT_NOTREADY,
    // which must leave the status alone. KPX_ERR_INTERNAL_ERROR has no text of its own: it is
    // logged by its number and counts as the camera being gone.
    const Case cases[] = {
        {KPX_ERR_DEVICE_NOT_FOUND, CameraStatus::Streaming, CameraStatus::NotFound,
            "SetStatus: KPX_ERR_DEVICE_NOT_FOUND"},
        {KPX_ERR_DEVICE_BUSY, CameraStatus::Streaming, CameraStatus::Busy,
            "SetStatus: KPX_ERR_DEVICE_BUSY or KPX_ERR_COMM_PORT_IS_IN_USE"},
        {KPX_ERR_COMM_PORT_IS_IN_USE, CameraStatus::SessionOpen, CameraStatus::Busy,
            "SetStatus: KPX_ERR_DEVICE_BUSY or KPX_ERR_COMM_PORT_IS_IN_USE"},
        {KPX_ERR_OBJECT_NOTREADY, CameraStatus::Streaming, CameraStatus::Streaming,
            "SetStatus: KPX_ERR_OBJECT_NOTREADY"},
        {KPX_ERR_INTERNAL_ERROR, CameraStatus::Paused, CameraStatus::NotFound, "SetStatus: 2"},
    };
    for (const Case& c : cases) {
        // Sets the status directly, without the mapping or its log line, so the one line read
        // below belongs to SetStatus.
        camera.SetStatusValue(c.before);
        camera.SetStatus(c.code);
        EXPECT_EQ(camera.GetStatus(), c.after) << c.logged;
        EXPECT_EQ(log.NewTexts(), std::vector<std::string>{c.logged});
    }
}

TEST(Camera, FpsFollowsThePullsWithinItsBounds)
{
    Camera camera(nullptr, nullptr);
    // Before any pull the rate is at its lower bound, not zero.
    EXPECT_EQ(camera.GetFps(), 1);
    // The smoothed interval settles on the pulls' 40 ms.
    for (int i = 0; i < 60; ++i)
        camera.NotePullAfter(40);
    // 1000 ms / 40 ms = 25 frames per second.
    EXPECT_EQ(camera.GetFps(), 25);
    for (int i = 0; i < 20; ++i)
        camera.NotePullAfter(5);
    // Pulls 5 ms apart would be 200 frames per second, so the result stops at the upper bound of
    // 30.
    EXPECT_EQ(camera.GetFps(), 30);
}

TEST_F(CameraCommands, OpenReadsIdentityAndSettings)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Pivra Q1", "P1")));
    EXPECT_EQ(camera->GetStatus(), CameraStatus::SessionOpen);
    // The id is the model name and the serial number joined by a dot.
    EXPECT_EQ(camera->GetId(), "Movrin Pivra Q1.P1");
    EXPECT_TRUE(camera->IsPivra());
    EXPECT_FALSE(camera->IsWireless());
    EXPECT_TRUE(camera->IsSessionOpen());
    const auto texts = log.NewTexts();
    EXPECT_TRUE(LogReader::Contains(texts, "OpenSessionCommand: session opened"));
    // The recording setup is written once the session is open.
    const auto writes = SimControl::Journal("KpxSetPropertyData", "P1");
    // Stops the test here, since front() on an empty list is undefined.
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().id(), 0x0Bu);
    EXPECT_EQ(writes.front().value(), 1);
}

TEST_F(CameraCommands, OpenThatFailsAfterTheSessionOpenedClosesIt)
{
    const KpxCameraRef ref = Plug(UsbCamera("Movrin Zarn R8", "S1"));
    SimControl::FailCall("KpxGetPropertyDesc", KPX_ERR_INTERNAL_ERROR, 1, "S1", 0x405);
    Camera camera(manager.get(), ref);
    // The caller gets the error that broke the opening, not the result of the close that follows
    // it.
    EXPECT_EQ(camera.OpenSession(), KPX_ERR_INTERNAL_ERROR);
    EXPECT_FALSE(camera.IsSessionOpen());
    // The camera's own flag is not enough: a session left open in the SDK would go unnoticed while
    // the camera reports none.
    EXPECT_FALSE(SessionOpenInSdk("S1"));
    EXPECT_EQ(camera.GetStatus(), CameraStatus::NotFound);
    EXPECT_TRUE(LogReader::Contains(log.NewTexts(), "OpenSessionCommand: error"));
}

TEST_F(CameraCommands, CloseAfterABusySpellStillClosesTheSession)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    ASSERT_TRUE(SimControl::SetBusy("S1"));
    EXPECT_FALSE(camera->SyncTime());
    EXPECT_EQ(camera->GetStatus(), CameraStatus::Busy);
    ASSERT_TRUE(SimControl::SetNormal("S1"));
    // Leaves only the calls made by Close in the journal, so the count of one below is exact.
    SimControl::ClearJournal();
    // The status last seen was Busy, not SessionOpen, so the close has to go by the session itself
    // and not by the status.
    EXPECT_EQ(camera->Close(false), KPX_ERR_OK);
    EXPECT_EQ(CallCount("KpxCloseSession", "S1"), 1u);
    EXPECT_FALSE(SessionOpenInSdk("S1"));
    EXPECT_EQ(camera->GetStatus(), CameraStatus::Closed);
}

TEST_F(CameraCommands, CloseWithoutASessionMakesNoSdkCall)
{
    Camera camera(manager.get(), Plug(UsbCamera("Movrin Zarn R8", "S1")));
    // Not streaming: the camera's own thread would download meanwhile, and
    // its failure could mark the camera gone after the close.
    camera.SetStatusValue(CameraStatus::SessionOpen);
    SimControl::ClearJournal();
    // Run on the test's thread instead of being queued. The status claims an open session, but
    // none was opened, so the command must succeed and mark the camera closed without calling the
    // SDK.
    EXPECT_EQ(CloseSessionCommand(&camera).Execute(), KPX_ERR_OK);
    EXPECT_EQ(camera.GetStatus(), CameraStatus::Closed);
    EXPECT_EQ(CallCount("KpxCloseSession"), 0u);
    const auto texts = log.NewTexts();
    EXPECT_TRUE(LogReader::Contains(texts, "CloseSessionCommand: session not open"));
    EXPECT_TRUE(LogReader::Contains(texts, "CloseSessionCommand: session closed"));
}

TEST_F(CameraCommands, ACameraSharingAHeldCamerasRefLeavesItsHandlersAndSession)
{
    const KpxCameraRef ref = Plug(UsbCamera("Movrin Zarn R8", "S1"));
    auto held = OpenCamera(ref);
    {
        // Shares the SDK reference but never opens a session. Its destructor runs at the end of
        // this block and must neither close the other camera's session nor remove its handlers.
        Camera passing(manager.get(), ref);
        passing.LoadDeviceInfo();
    }
    EXPECT_TRUE(SessionOpenInSdk("S1"));
    log.Skip();
    // Sent through the SDK, not by calling the handler, so the line awaited below appears only if
    // the first camera's handler is still registered.
    ASSERT_TRUE(SimControl::SendStateEvent("S1", kKpxStateEvent_WillSoonShutDown));
    EXPECT_TRUE(WaitUntil([&] {
        return LogReader::Contains(log.NewTexts(), "HandleStateEvent: camera shutdown timer extended");
    }));
}

TEST_F(CameraCommands, SdkTextsAreBoundedAndMadeValidUtf8)
{
    auto wanted = UsbCamera("Movrin Zarn R8", "S1");
    // Neither 0xff nor 0xfe can occur in UTF-8, so each becomes its own question mark.
    wanted.set_reported_model_name("Movrin Zarn \xff\xfe R8");
    // 0xc3 opens a two-byte sequence, but 0x28, an opening parenthesis, cannot continue it: only
    // the first byte is replaced, giving "S?(1". The literal is split because a hex escape takes
    // every hex digit that follows, so the 1 would become part of it.
    wanted.set_reported_serial_number("S\xc3\x28"
                                      "1");
    auto camera = OpenCamera(Plug(wanted));
    EXPECT_EQ(camera->GetModelName(), "Movrin Zarn ?? R8");
    EXPECT_EQ(camera->GetSerialNumber(), "S?(1");

    // A serial number longer than the 256 bytes read is refused by the SDK, never overrun.
    auto longSerial = UsbCamera("Movrin Zarn R8", "S2");
    longSerial.set_reported_serial_number(std::string(300, 'x'));
    Camera other(manager.get(), Plug(longSerial));
    EXPECT_NE(other.OpenSession(), KPX_ERR_OK);
    // The failed read leaves the serial number empty, not cut off at 256 bytes.
    EXPECT_TRUE(other.GetSerialNumber().empty());
    EXPECT_TRUE(LogReader::Contains(
        log.NewTexts(), "LoadSerialNumberCommand: error retrieving device serial number"));
}

TEST_F(CameraCommands, PushToFocusReleasesAfterNothingToFocus)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    SimControl::ClearJournal();
    // Fails the first send, the one that starts focusing. The command must still send the release
    // and report success, or the camera would be left with the focus command pressed.
    SimControl::FailCall("KpxSendCommand", KPX_ERR_FOCUS_NOT_NEEDED, 1, "S1", kKpxCameraCommand_PushToFocus);
    EXPECT_EQ(PushToFocusCommand(camera.get()).Execute(), KPX_ERR_OK);
    const auto sends = SimControl::Journal("KpxSendCommand", "S1");
    ASSERT_EQ(sends.size(), 2u);
    // 1 starts focusing and 0 releases it, in that order.
    EXPECT_EQ(sends[0].parameter(), 1);
    EXPECT_EQ(sends[1].parameter(), 0);
    EXPECT_EQ(camera->GetStatus(), CameraStatus::SessionOpen);
}

TEST_F(CameraCommands, RecordingNeedsAStreamingCamera)
{
    auto camera = OpenCamera(Plug(UsbCamera("Movrin Zarn R8", "S1")));
    // Refused by the camera itself: an open session is not enough without live view.
    EXPECT_FALSE(camera->StartRecording());
    EXPECT_TRUE(LogReader::Contains(log.NewTexts(), "StartRecording: not currently streaming"));
    ASSERT_TRUE(StartStreaming(*camera));
    EXPECT_TRUE(camera->StartRecording());
    EXPECT_TRUE(camera->IsRecording());
    EXPECT_TRUE(camera->StopRecording());
    EXPECT_FALSE(camera->IsRecording());
    const auto writes = SimControl::Journal("KpxSetPropertyData", "S1");
    // The journal also holds the writes made while opening and starting live view, so only those
    // to the record property are kept. Exactly 4 and then 0 also shows that the refused start
    // wrote nothing.
    std::vector<int64_t> recordValues;
    for (const auto& entry : writes) {
        if (entry.id() == kKpxPropID_Record)
            recordValues.push_back(entry.value());
    }
    EXPECT_EQ(recordValues, (std::vector<int64_t>{4, 0}));
}
