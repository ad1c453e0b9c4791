// The capture-device manager following devices as they come and go, where it
// relays the platform's notices of them, and its lookups, opens and deletions by id.
#include "CaptureDevice/CaptureDeviceManager.h"
#include "CaptureDevice/ICaptureDeviceNotices.h"
#include "core/AtomicFile.h"
#include "core/SaveFolders.h"
#include "platform/RunLoop.h"
#include "platform/capturesim/SimFramePattern.h"
#include "protobuf/MessageBytes.h"
#include "tests/CaptureDevice/CaptureDeviceTestSupport.h"

#include <future>

using capturesim::SimCaptureControl;
using capturesim::SimFramePattern;
using capturetest::CaptureDeviceTest;
using capturetest::JournalCount;
using capturetest::ManualClock;
using capturetest::NewestPixel;
using capturetest::NoDeviceCentre;
using capturetest::PlugStepped;
using capturetest::Pushes;
using capturetest::WaitUntil;
using qvxapi::APICommand;

namespace {

// Writes a devices file with one record per id, of that size.
void WriteDevicesFile(const std::vector<std::string>& ids, int32_t width = 0, int32_t height = 0)
{
    APICommand saved;
    saved.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    for (const std::string& id : ids) {
        auto* record = saved.add_cameras();
        record->set_model_name(id);
        record->set_serial_number(id);
        record->set_frame_width(width);
        record->set_frame_height(height);
    }
    const auto bytes = SerializeMessage(saved);
    // ASSERT_TRUE returns from this helper alone: after a failed write the test is marked failed,
    // yet its caller runs on and loads whatever file is there.
    ASSERT_TRUE(WriteFileAtomically(GetDeviceSaveDirectory() + "/devices", bytes.data(), bytes.size()));
}

// The held device of that id; the test keeps it from being deleted meanwhile.
ICaptureDevice* Held(CaptureDeviceManager& manager, const std::string& id)
{
    ICaptureDevice* found = nullptr;
    // With no device of that id the callback doesn't run and the result stays null.
    manager.WithDevice(id, [&](ICaptureDevice& device) { found = &device; });
    return found;
}

std::vector<std::string> HeldIds(CaptureDeviceManager& manager)
{
    std::vector<std::string> ids;
    manager.ForEachDevice([&](ICaptureDevice& device) { ids.push_back(device.GetDeviceId()); });
    return ids;
}

// The picture sits centred, so its middle pixel lands at width / 2, height / 2 of whatever format
// the device has fixed. Before the first frame NewestPixel gives nullopt, which equals no colour,
// so a poll goes on.
bool ShowsNoDeviceImage(ICaptureDevice& device)
{
    return NewestPixel(device, [](const KETA::ImageFormat& format) {
        return std::pair{format.width / 2, format.height / 2};
    }) == NoDeviceCentre();
}

// Bottom-right pixel of the newest frame. The shift makes room for the alpha byte: a patch colour
// of 0x112233 would be compared as 0x112233FF.
bool ShowsPatch(ICaptureDevice& device)
{
    return NewestPixel(device, [](const KETA::ImageFormat& format) {
        return std::pair{format.width - 1, format.height - 1};
    }) == (SimFramePattern::kPatchColour << 8 | 0xFF);
}

// Opens and starts a held device of a plugged-in one.
ICaptureDevice* Stream(CaptureDeviceManager& manager, const std::string& id)
{
    // A failed open skips the start, and WithDevice is false if the id isn't held. A start that
    // fails isn't noticed here.
    if (!manager.OpenDevice(id) || !manager.WithDevice(id, [](ICaptureDevice& d) { d.StartStreaming(); }))
        return nullptr;
    return Held(manager, id);
}

} // namespace

using CaptureDeviceManagerTest = CaptureDeviceTest;

TEST_F(CaptureDeviceManagerTest, AnUnpluggedDeviceShowsTheNoDeviceImageAndResumesWhenBack)
{
    ManualClock clock;
    const std::string first = PlugStepped("Cam");
    CaptureDeviceManager manager;
    ICaptureDevice* device = Stream(manager, "Cam");
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(SimCaptureControl::StepFrames(first, 1));
    ASSERT_TRUE(WaitUntil([&] { return ShowsPatch(*device); }));

    ASSERT_TRUE(SimCaptureControl::Unplug(first));
    // This manager was given no receiver for notices, so the test hands it each event itself.
    // AddEvent returns before the event is handled, hence the polling after it.
    manager.AddEvent(DeviceEventType::kRemoved);
    ASSERT_TRUE(WaitUntil([&] { return ShowsNoDeviceImage(*device); }));
    // Checked without waiting: the session must already be closed when the picture becomes the
    // newest frame.
    EXPECT_EQ(device->GetStatus(), CaptureDeviceStatus::Closed);

    const std::string again = PlugStepped("Cam");
    manager.AddEvent(DeviceEventType::kAdded);
    ASSERT_TRUE(WaitUntil([&] { return device->GetStatus() == CaptureDeviceStatus::Streaming; }));
    // Moves past the 33,333 us between frames at 30 fps; with the clock standing still, pacing
    // could drop the frame.
    clock.Advance(100'000);
    ASSERT_TRUE(SimCaptureControl::StepFrames(again, 1));
    ASSERT_TRUE(WaitUntil([&] { return ShowsPatch(*device); }));
}

TEST_F(CaptureDeviceManagerTest, NoLiveFrameFollowsTheNoDeviceImage)
{
    const std::string id = PlugStepped("Cam");
    CaptureDeviceManager manager;
    ICaptureDevice* device = Stream(manager, "Cam");
    ASSERT_NE(device, nullptr);
    // A frame on its way when the device goes.
    ASSERT_TRUE(SimCaptureControl::HoldDeliveries(id, true));
    ASSERT_TRUE(SimCaptureControl::StepFrames(id, 1));
    ASSERT_TRUE(WaitUntil([&] { return SimCaptureControl::HeldDeliveries(id) == 1; }));
    ASSERT_TRUE(SimCaptureControl::Unplug(id));
    manager.AddEvent(DeviceEventType::kRemoved);
    // StopRunning in the journal shows that closing has begun while the frame is still held.
    // Releasing it earlier could let it land before the removal and leave the race untried.
    ASSERT_TRUE(WaitUntil([&] { return JournalCount("StopRunning", id) == 1; }));
    ASSERT_TRUE(SimCaptureControl::HoldDeliveries(id, false));

    // Push 1 is the released live frame, push 2 the picture. Waiting for at least two and then
    // expecting exactly two lets a third push fail the test instead of ending the poll.
    ASSERT_TRUE(WaitUntil([&] { return Pushes(*device) >= 2; }));
    EXPECT_EQ(Pushes(*device), 2);
    EXPECT_TRUE(ShowsNoDeviceImage(*device));
}

TEST_F(CaptureDeviceManagerTest, EventsTouchOnlyTheDevicesTheyConcern)
{
    const std::string streaming = PlugStepped("Streaming");
    PlugStepped("Closed");
    WriteDevicesFile({"Absent"});
    CaptureDeviceManager manager;
    ASSERT_TRUE(manager.LoadDevices());
    ASSERT_NE(Stream(manager, "Streaming"), nullptr);
    ASSERT_TRUE(manager.OpenDevice("Closed"));
    ICaptureDevice* closed = Held(manager, "Closed");
    ICaptureDevice* absent = Held(manager, "Absent");
    // Ends the one session counted by the last expectation; the device stays held and plugged in,
    // so the next kAdded opens it again.
    manager.WithDevice("Closed", [](ICaptureDevice& d) { d.CloseSession(); });

    manager.AddEvent(DeviceEventType::kAdded);
    ASSERT_TRUE(WaitUntil([&] { return closed->GetStatus() == CaptureDeviceStatus::Streaming; }));
    EXPECT_EQ(JournalCount("CreateSession", streaming), 1u);
    EXPECT_EQ(absent->GetStatus(), CaptureDeviceStatus::Closed);

    // Each removal shows the no-device image again in every absent device;
    // without a saved size, the image fixes the format.
    for (int32_t removals = 1; removals <= 2; ++removals) {
        // No device is really unplugged, so those still present must stream on. Waiting for each
        // push before the next event ties every picture to its own removal.
        manager.AddEvent(DeviceEventType::kRemoved);
        ASSERT_TRUE(WaitUntil([&] { return Pushes(*absent) == removals; }));
    }
    EXPECT_EQ(absent->GetFormat().width, 1920);
    EXPECT_TRUE(ShowsNoDeviceImage(*absent));
    EXPECT_EQ(closed->GetStatus(), CaptureDeviceStatus::Streaming);
    EXPECT_EQ(JournalCount("EndSession"), 1u);
}

TEST_F(CaptureDeviceManagerTest, WaitingForCameraAccessHoldsNoDeviceLock)
{
    WriteDevicesFile({"Cam"});
    SimCaptureControl::SetAccess(CaptureAuthorization::NotDetermined);
    std::promise<void> pausing, answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<bool> first{true};
    // Blocks the thread that asks for access until the test answers. Later pauses return at once,
    // since a promise can be set just once and a second set_value would throw.
    MacCaptureDevice::SetAccessPause([&](int32_t) {
        if (first.exchange(false)) {
            pausing.set_value();
            answered.wait();
        }
    });
    CaptureDeviceManager manager;
    ASSERT_TRUE(manager.LoadDevices());
    manager.AddEvent(DeviceEventType::kAdded);
    ASSERT_EQ(pausing.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    // Runs on a thread of its own: if a lock blocked the lookup, the bounded wait would report it
    // and the test wouldn't hang here.
    auto lookup
        = std::async(std::launch::async, [&] { return manager.WithDevice("Cam", [](ICaptureDevice&) {}); });
    const bool answeredInTime = lookup.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // Set before the expectations, whatever the outcome, since lookup.get() and the manager's
    // destruction might otherwise wait for a thread that is still paused.
    answer.set_value();
    EXPECT_TRUE(answeredInTime);
    EXPECT_TRUE(lookup.get());
}

TEST_F(CaptureDeviceManagerTest, DevicesAreOpenedOnceAndDeletedById)
{
    WriteDevicesFile({"Twin", "Other", "Twin"});
    CaptureDeviceManager manager;
    ASSERT_TRUE(manager.LoadDevices());
    // Takes the first Twin and leaves the second, so the order becomes Other, Twin.
    manager.DestroyDevice("Twin");
    EXPECT_EQ(HeldIds(manager), (std::vector<std::string>{"Other", "Twin"}));

    PlugStepped("Other");
    PlugStepped("New");
    EXPECT_TRUE(manager.OpenDevice("Other"));
    EXPECT_EQ(JournalCount("CreateSession"), 0u);
    std::vector<std::string> ids;
    // Other is plugged in too, but with true the devices already held are left out.
    manager.GetAvailableDevices(ids, true);
    EXPECT_EQ(ids, std::vector<std::string>{"New"});
    EXPECT_FALSE(manager.OpenDevice("Missing"));
    EXPECT_EQ(manager.GetDeviceCount(), 2u);

    manager.DestroyAllDevices();
    ASSERT_TRUE(manager.LoadDevices());
    manager.RemoveDevice("Twin");
    EXPECT_EQ(HeldIds(manager), std::vector<std::string>{"Other"});
    // A second manager reads the file afresh: RemoveDevice, unlike DestroyAllDevices, must reach
    // the saved records too.
    CaptureDeviceManager reloaded;
    ASSERT_TRUE(reloaded.LoadDevices());
    EXPECT_EQ(HeldIds(reloaded), std::vector<std::string>{"Other"});
}

// The platform's notices of devices coming and going reach, on the main run
// loop, what the manager was handed, and nothing once the manager is gone.
TEST_F(CaptureDeviceManagerTest, DeviceNoticesGoToWhatTheManagerWasHanded)
{
    struct Counting final : ICaptureDeviceNotices {
        void OnCaptureDeviceConnected() override { ++connected; }
        void OnCaptureDeviceDisconnected() override { ++disconnected; }
        // Plain ints are enough: the notices come on the main run loop, which this test runs
        // itself, on its own thread, through RunFor.
        int connected = 0;
        int disconnected = 0;
    } notices;
    {
        CaptureDeviceManager manager(&notices);
        const std::string id = SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Cam"));
        ASSERT_TRUE(SimCaptureControl::Unplug(id));
        RunLoop::Main().RunFor(std::chrono::milliseconds(20));
        EXPECT_EQ(notices.connected, 1);
        EXPECT_EQ(notices.disconnected, 1);
    }
    SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Cam"));
    RunLoop::Main().RunFor(std::chrono::milliseconds(20));
    EXPECT_EQ(notices.connected, 1);
}
