// Capture devices over the simulated capture layer: the listing and its ids,
// camera access, the status machine, what frames look like once in the ring,
// pacing, and no frame reaching a device that is being closed.
#include "CaptureDevice/MacCaptureDevice/MacCaptureDevice.h"
#include "platform/CaptureLayer.h"
#include "platform/capturesim/SimFramePattern.h"
#include "platform/sim/SimTestPattern.h"
#include "tests/CaptureDevice/CaptureDeviceTestSupport.h"

#include <future>

using capturesim::SimCaptureControl;
using capturesim::SimFramePattern;
using capturetest::CaptureDeviceTest;
using capturetest::JournalCount;
using capturetest::ManualClock;
using capturetest::Newest;
using capturetest::PlugStepped;
using capturetest::Pushes;
using capturetest::WaitUntil;
using namespace std::chrono_literals;

namespace {

// GetAvailableDeviceIds looks at camera access first, asking and pausing as needed, and leaves the
// list empty if access isn't granted.
std::vector<std::string> ListIds()
{
    std::vector<std::string> ids;
    MacCaptureDevice::GetAvailableDeviceIds(ids);
    return ids;
}

uint32_t OpaqueRgb(uint32_t rgb)
{
    return rgb << 8 | 0xFF;
}

bool OpenAndStart(MacCaptureDevice& device, const std::string& id)
{
    if (!device.OpenSession(id))
        return false;
    device.StartStreaming();
    return device.GetStatus() == CaptureDeviceStatus::Streaming;
}

// One frame a tenth of a second after the last, so pacing keeps it.
bool StepAndWait(const std::string& uniqueId, MacCaptureDevice& device, ManualClock& clock)
{
    clock.Advance(100'000);
    // Counted before the step, because the frame may arrive at once and would then already be part
    // of a later count.
    const int32_t before = Pushes(device);
    return SimCaptureControl::StepFrames(uniqueId, 1) && WaitUntil([&] { return Pushes(device) > before; });
}

} // namespace

using MacCaptureDeviceTest = CaptureDeviceTest;

TEST_F(MacCaptureDeviceTest, ListsIdsWithoutBytesOutsidePrintableAsciiAndOpensTheFirstOfTwins)
{
    // The two bytes of é and the three of ™ in UTF-8 are dropped, as is the tab (0x09) below; the
    // space and ~ (0x7E), the last printable character, stay.
    SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Café Cam™"));
    SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Tab\tCam~"));
    const std::string first = PlugStepped("USB Camera");
    PlugStepped("USB Camera");
    EXPECT_EQ(ListIds(), (std::vector<std::string>{"Caf Cam", "TabCam~", "USB Camera", "USB Camera"}));

    MacCaptureDevice accented;
    EXPECT_TRUE(accented.OpenSession("Caf Cam"));
    MacCaptureDevice twin;
    ASSERT_TRUE(twin.OpenSession("USB Camera"));
    const auto created = SimCaptureControl::Journal("CreateSession");
    ASSERT_EQ(created.size(), 2u);
    // Entry 0 belongs to the accented device, entry 1 to the twin. The journal names devices by
    // the id Plug returned, which tells the twins apart where the listed id can't.
    EXPECT_EQ(created[1].device(), first);
    EXPECT_EQ(twin.GetDeviceId(), "USB Camera");
}

TEST_F(MacCaptureDeviceTest, MovesFromClosedToStreamingAndBack)
{
    ManualClock clock;
    const std::string id = PlugStepped("Cam");
    MacCaptureDevice device;
    device.StartStreaming();
    EXPECT_EQ(device.GetStatus(), CaptureDeviceStatus::Closed);

    ASSERT_TRUE(device.OpenSession("Cam"));
    EXPECT_EQ(device.GetStatus(), CaptureDeviceStatus::SessionOpen);
    device.StartStreaming();
    EXPECT_EQ(device.GetStatus(), CaptureDeviceStatus::Streaming);
    ASSERT_TRUE(StepAndWait(id, device, clock));
    // Open again while streaming: no new session.
    EXPECT_TRUE(device.OpenSession("Cam"));
    EXPECT_EQ(JournalCount("CreateSession"), 1u);

    device.StopStreaming();
    EXPECT_EQ(device.GetStatus(), CaptureDeviceStatus::SessionOpen);
    // Stepping reports false once streaming has stopped, though the session stays open and the
    // next start needs no OpenSession.
    EXPECT_FALSE(SimCaptureControl::StepFrames(id, 1));
    device.StartStreaming();
    ASSERT_TRUE(StepAndWait(id, device, clock));
    device.CloseSession();
    EXPECT_EQ(device.GetStatus(), CaptureDeviceStatus::Closed);
    EXPECT_EQ(JournalCount("EndSession"), 1u);
    // One frame from each StepAndWait; stopping, the refused step and closing add nothing to the
    // ring.
    EXPECT_EQ(Pushes(device), 2);
}

TEST_F(MacCaptureDeviceTest, OpenFailsWithoutAccessOrAUsableSession)
{
    // Undetermined or denied access leads to one request and a failed open, restricted access to
    // no request. With access granted, opening still fails if no device has the id or one of the
    // session's set-up calls fails.
    const struct {
        const char* what;
        CaptureAuthorization access;
        const char* failingCall; // a session call that fails, or null
        const char* id;
        uint32_t requests;
    } cases[] = {
        {"access not determined", CaptureAuthorization::NotDetermined, nullptr, "Cam", 1},
        {"access denied", CaptureAuthorization::Denied, nullptr, "Cam", 1},
        {"access restricted", CaptureAuthorization::Restricted, nullptr, "Cam", 0},
        {"no such device", CaptureAuthorization::Authorized, nullptr, "Other", 0},
        {"no session", CaptureAuthorization::Authorized, "CreateSession", "Cam", 0},
        {"preset refused", CaptureAuthorization::Authorized, "SetPreset", "Cam", 0},
        {"input not attached", CaptureAuthorization::Authorized, "AttachInput", "Cam", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimCaptureControl::Reset();
        PlugStepped("Cam");
        SimCaptureControl::SetAccess(c.access);
        if (c.failingCall != nullptr) {
            ASSERT_TRUE(SimCaptureControl::FailCall(c.failingCall));
        }
        MacCaptureDevice device;
        EXPECT_FALSE(device.OpenSession(c.id));
        EXPECT_EQ(device.GetStatus(), CaptureDeviceStatus::Closed);
        EXPECT_EQ(SimCaptureControl::AccessRequests(), c.requests);
        device.StartStreaming();
        EXPECT_EQ(device.GetStatus(), CaptureDeviceStatus::Closed);
    }
}

TEST_F(MacCaptureDeviceTest, ListingLooksAtAccessUpToTenTimesASecondApart)
{
    // Pauses fall between looks, so ten looks without an answer make 9 pauses and 10 requests. A
    // grant at the third request is seen by the look after the third pause: 3 requests, 3 pauses.
    // Denied ends after one request without a pause; restricted is looked at ten times, with no
    // request made.
    const struct {
        const char* what;
        CaptureAuthorization access;
        uint32_t grantAfter;
        size_t ids, pauses;
        uint32_t requests;
    } cases[] = {
        {"authorised", CaptureAuthorization::Authorized, 0, 1, 0, 0},
        {"never answered", CaptureAuthorization::NotDetermined, 0, 0, 9, 10},
        {"answered at the third request", CaptureAuthorization::NotDetermined, 3, 1, 3, 3},
        {"denied", CaptureAuthorization::Denied, 0, 0, 0, 1},
        {"restricted", CaptureAuthorization::Restricted, 0, 0, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimCaptureControl::Reset();
        PlugStepped("Cam");
        SimCaptureControl::SetAccess(c.access, c.grantAfter);
        std::vector<int32_t> pauses;
        // Records each pause and returns at once, so no case spends real seconds waiting. It
        // refers to this round's vector, so every round has to set its own before listing.
        MacCaptureDevice::SetAccessPause([&](int32_t ms) { pauses.push_back(ms); });
        EXPECT_EQ(ListIds().size(), c.ids);
        EXPECT_EQ(pauses, std::vector<int32_t>(c.pauses, 1000));
        EXPECT_EQ(SimCaptureControl::AccessRequests(), c.requests);
    }
}

TEST_F(MacCaptureDeviceTest, FramesArriveAsRgbaWithTheDevicesPaddedRows)
{
    ManualClock clock;
    const std::string id = PlugStepped("Cam", 64, 48);
    MacCaptureDevice device;
    ASSERT_TRUE(OpenAndStart(device, "Cam"));
    ASSERT_TRUE(StepAndWait(id, device, clock));

    const auto newest = Newest(device);
    ASSERT_TRUE(newest);
    // The device's 64 bytes of padding make the stride 256 + 64 = 320, and the first frame's
    // stride is taken over as it is.
    EXPECT_EQ(newest->format, (KETA::ImageFormat{64 * 4 + 64, 4, 64, 48}));
    int patchX, patchY, side;
    SimFramePattern::PatchBox(64, 48, &patchX, &patchY, &side);
    EXPECT_EQ(newest->Rgba(patchX, patchY), OpaqueRgb(SimFramePattern::kPatchColour));
    // Outside the patch, column 40 of frame 1 shows the test pattern's bar for a width of 64.
    EXPECT_EQ(newest->Rgba(40, 30), OpaqueRgb(sim::SimTestPattern::BarColour(1, 64, 40)));
}

TEST_F(MacCaptureDeviceTest, LaterSizesAreFittedIntoTheFirst)
{
    ManualClock clock;
    const std::string id = PlugStepped("Cam", 64, 48);
    MacCaptureDevice device;
    ASSERT_TRUE(OpenAndStart(device, "Cam"));
    ASSERT_TRUE(StepAndWait(id, device, clock));
    const KETA::ImageFormat fixed = device.GetFormat();

    const struct {
        const char* what;
        int32_t width, height;
    } cases[] = {
        {"larger, cut from the centre", 128, 96},
        {"smaller, centred on black", 32, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capturesim::FrameSettings settings;
        settings.set_device(id);
        settings.set_width(c.width);
        settings.set_height(c.height);
        ASSERT_TRUE(SimCaptureControl::SetFrames(settings));
        ASSERT_TRUE(StepAndWait(id, device, clock));
        const auto newest = Newest(device);
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->format, fixed);
        if (c.width < fixed.width) {
            int patchX, patchY, side;
            SimFramePattern::PatchBox(c.width, c.height, &patchX, &patchY, &side);
            // For 32 x 24 in 64 x 48 the frame starts at column (64 - 32) / 2 = 16 and row (48 -
            // 24) / 2 = 12, and what lies outside it is black.
            const int32_t left = (fixed.width - c.width) / 2, top = (fixed.height - c.height) / 2;
            EXPECT_EQ(newest->Rgba(left + patchX, top + patchY), OpaqueRgb(SimFramePattern::kPatchColour));
            EXPECT_EQ(newest->Rgba(0, 0), 0x000000FFu);
        } else {
            // Output (0, 0) shows the delivered frame's (32, 24), below its frame number.
            const auto frameNumber = static_cast<uint64_t>(Pushes(device));
            // Every stepped frame has been pushed, so the number of pushes is also the newest
            // frame's number: 2 in the larger case.
            EXPECT_EQ(newest->Rgba(0, 0), OpaqueRgb(sim::SimTestPattern::BarColour(frameNumber, 128, 32)));
        }
    }
}

TEST_F(MacCaptureDeviceTest, PacingKeepsTheStreamRateMeasuredBetweenArrivals)
{
    // A frame is kept if enough time has passed since the last one kept, less a small allowance.
    // At 60 fps the interval is 16,667 us: frames 16,000 us apart all pass, while at 15,000 us
    // every second one is dropped, as two steps give 30,000, so 6 of 12 remain. At 30 fps two
    // steps of 16,667 us make 33,334, which again keeps every second frame.
    const struct {
        const char* what;
        int32_t fps;
        int64_t intervalUs;
        int32_t handedOn; // of 12 frames
    } cases[] = {
        {"30 fps from a 30 fps device", 30, 33'333, 12},
        {"30 fps from a device that jitters early", 30, 32'800, 12},
        {"30 fps from a 60 fps device", 30, 16'667, 6},
        {"60 fps from a 60 fps device", 60, 16'667, 12},
        {"60 fps from a device that jitters early", 60, 16'000, 12},
        {"60 fps from a 120 fps device", 60, 8'333, 6},
        {"60 fps, frames too early even for the allowance", 60, 15'000, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimCaptureControl::Reset();
        ManualClock clock;
        GlobalSettings::SetStreamFps(c.fps, false);
        const std::string id = PlugStepped("Cam", 32, 32);
        MacCaptureDevice device;
        ASSERT_TRUE(OpenAndStart(device, "Cam"));
        for (int i = 0; i < 12; ++i) {
            clock.Set(1'000'000 + i * c.intervalUs);
            ASSERT_TRUE(SimCaptureControl::StepFrames(id, 1));
            // Waits for the delivery and not for a push, since a dropped frame pushes nothing.
            // Moving the clock before the frame has arrived would give it the next frame's time.
            ASSERT_TRUE(WaitUntil([&] { return JournalCount("Deliver", id) == size_t(i + 1); }));
        }
        EXPECT_EQ(Pushes(device), c.handedOn);
    }
}

// Under AddressSanitizer: a frame being delivered while the device goes must
// land before it has gone, and nothing may come after.
TEST_F(MacCaptureDeviceTest, NoFrameReachesAClosedOrDeletedDevice)
{
    // Each ending takes the owning pointer by reference, so the last one can delete the device
    // itself.
    const std::function<void(std::unique_ptr<MacCaptureDevice>&)> endings[] = {
        [](std::unique_ptr<MacCaptureDevice>& device) { device->CloseSession(); },
        [](std::unique_ptr<MacCaptureDevice>& device) { device->StopStreaming(); },
        [](std::unique_ptr<MacCaptureDevice>& device) { device.reset(); },
    };
    for (const auto& end : endings) {
        SimCaptureControl::Reset();
        const std::string id = PlugStepped("Cam", 32, 32);
        auto device = std::make_unique<MacCaptureDevice>();
        ASSERT_TRUE(OpenAndStart(*device, "Cam"));
        ASSERT_TRUE(SimCaptureControl::HoldDeliveries(id, true));
        ASSERT_TRUE(SimCaptureControl::StepFrames(id, 1));
        ASSERT_TRUE(WaitUntil([&] { return SimCaptureControl::HeldDeliveries(id) == 1; }));

        // The ending has to wait for the held frame, and this thread has to release it, so run
        // here it would never return.
        auto ended = std::async(std::launch::async, [&] { end(device); });
        ASSERT_TRUE(WaitUntil([&] { return JournalCount("StopRunning", id) == 1; }));
        // The stop has been asked for but can't finish while a delivery is under way; an ending
        // that returned now could let the frame reach a deleted device.
        EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout);
        ASSERT_TRUE(SimCaptureControl::HoldDeliveries(id, false));
        // Past this point the ending is over and `device` may be read again; after the reset it is
        // null, so there is no ring left to count.
        ended.get();
        // The held frame reached the device, and no delivery comes after.
        EXPECT_EQ(JournalCount("Deliver", id, true), 1u);
        EXPECT_FALSE(SimCaptureControl::StepFrames(id, 1));
        if (device) {
            EXPECT_EQ(Pushes(*device), 1);
        }
    }
}
