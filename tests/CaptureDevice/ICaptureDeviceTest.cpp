// A capture device's frames: the first fixes the format, the others are fitted
// into it, all go into the ring opaque, and frames it cannot take are dropped.
#include "CaptureDevice/ICaptureDevice.h"
#include "core/PortNames.h"
#include "imaging/StatusPictures.h"
#include "scene/RawFrameMessage.h"
#include "tests/CaptureDevice/CaptureDeviceTestSupport.h"
#include "tools/TestPeer.h"

#include <atomic>
#include <cstdlib>
#include <thread>

using capturetest::MakeFrame;
using capturetest::Newest;
using capturetest::Position;

namespace {

// Empty session calls leave only what the base class does itself: OnFrame, the fixed format, the
// ring, the ids and the preview. Frames are handed in by the tests, and these overrides change no
// status.
class TestDevice final : public ICaptureDevice {
public:
    bool OpenSession(const std::string&) override { return true; }
    void CloseSession() override {}
    void StartStreaming() override {}
    void StopStreaming() override {}
};

constexpr uint32_t kOpaqueBlack = 0x000000FF;

// MakeFrame's default pixels have alpha 0 and the ring's are opaque: Position(5, 7) is 0x05075A00
// and must come out as 0x05075AFF.
uint32_t Opaque(uint32_t rgba)
{
    return rgba | 0xFF;
}

} // namespace

TEST(ICaptureDevice, FirstFrameFixesTheFormatAndGoesInOpaque)
{
    TestDevice device;
    device.SetDeviceId("Cam");
    EXPECT_EQ(device.GetId(), "Cam.Cam");
    EXPECT_EQ(device.GetSourceType(), 1);
    EXPECT_EQ(device.GetFormat().width, 0);
    EXPECT_FALSE(Newest(device));

    device.OnFrame(MakeFrame(64, 48, 64 * 4 + 16));
    // Fields run stride, bytes per pixel, width, height: {272, 4, 64, 48}. The first frame's 16
    // bytes of row padding stay part of the format.
    EXPECT_EQ(device.GetFormat(), (KETA::ImageFormat{64 * 4 + 16, 4, 64, 48}));
    const auto newest = Newest(device);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->format, device.GetFormat());
    EXPECT_EQ(newest->Rgba(5, 7), Opaque(Position(5, 7)));
    EXPECT_EQ(newest->Rgba(63, 47), Opaque(Position(63, 47)));

    // The rate follows the global setting, which is put back because this plain TEST has no
    // fixture to reset it.
    GlobalSettings::SetStreamFps(60, false);
    EXPECT_EQ(device.GetFps(), 60);
    GlobalSettings::SetStreamFps(30, false);
}

TEST(ICaptureDevice, OtherFramesAreFittedIntoTheFirstFormat)
{
    // The probes follow from centring. The larger frame is cut by (128 - 64) / 2 = 32 columns and
    // (96 - 48) / 2 = 24 rows, so output (0, 0) shows source (32, 24) and (63, 47) shows (95, 71).
    // The smaller one starts at (64 - 32) / 2 = 16 and (48 - 24) / 2 = 12, which leaves (0, 0) in
    // the black border.
    const struct {
        const char* what;
        int32_t width, height, stride;
        // Output pixels and the source pixels (or opaque black, -1) they show.
        struct Probe {
            int32_t x, y, sourceX, sourceY;
        } probes[3];
    } cases[] = {
        {"larger, cut from the centre", 128, 96, 512, {{0, 0, 32, 24}, {63, 47, 95, 71}, {31, 20, 63, 44}}},
        {"smaller, centred on black", 32, 24, 128, {{16, 12, 0, 0}, {47, 35, 31, 23}, {0, 0, -1, -1}}},
        {"same size, other stride", 64, 48, 256, {{0, 0, 0, 0}, {63, 47, 63, 47}, {10, 11, 10, 11}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice device;
        // White fills the first frame, so any of its pixels left behind in a border or an uncopied
        // row would show.
        device.OnFrame(MakeFrame(64, 48, 272, [](int32_t, int32_t) { return 0xFFFFFF00u; }));
        const KETA::ImageFormat fixed = device.GetFormat();
        for (int round = 0; round < 2; ++round) {
            device.OnFrame(MakeFrame(c.width, c.height, c.stride));
            const auto newest = Newest(device);
            ASSERT_TRUE(newest);
            EXPECT_EQ(newest->format, fixed);
            EXPECT_EQ(device.GetFormat(), fixed);
            for (const auto& p : c.probes) {
                const uint32_t expected
                    = p.sourceX < 0 ? kOpaqueBlack : Opaque(Position(p.sourceX, p.sourceY));
                EXPECT_EQ(newest->Rgba(p.x, p.y), expected) << p.x << ", " << p.y;
            }
        }
    }
}

// Frames of one foreign size but other row lengths each get a fit of their
// own: one made for another row length would copy the rows skewed, or not at all.
TEST(ICaptureDevice, AForeignSizeWithAnotherRowLengthIsFittedAfresh)
{
    TestDevice device;
    device.OnFrame(MakeFrame(64, 48, 256));
    // Tightly packed rows (128 * 4 = 512), then 128 bytes of padding, then tight again, so going
    // back to an earlier row length is tried too.
    const int32_t strides[] = {512, 640, 512};
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(strides[round]);
        // Each round's frame differs from the last, so a stale fit shows.
        const auto pixel = [round](int32_t x, int32_t y) { return Position(x, y) + (round << 8); };
        // The round is added to the blue byte: (32, 24) is 0x20185A00 in round 0 and 0x20185C00 in
        // round 2.
        device.OnFrame(MakeFrame(128, 96, strides[round], pixel));
        const auto newest = Newest(device);
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->Rgba(0, 0), Opaque(pixel(32, 24)));
        EXPECT_EQ(newest->Rgba(63, 47), Opaque(pixel(95, 71)));
    }
}

TEST(ICaptureDevice, FramesItCannotTakeAreDroppedAndFixNothing)
{
    const struct {
        const char* what;
        // Starts from an acceptable 16 x 16 frame of 64 * 16 = 1024 bytes: 17 rows would need 1088
        // bytes, 15 rows account for 960, and 17 pixels need 68 bytes of a 64-byte row.
        std::function<void(Frame&)> spoil;
    } cases[] = {
        {"compressed", [](Frame& f) { f.SetCompressed(1); }},
        {"three bytes a pixel", [](Frame& f) { f.SetBytesPerPixel(3); }},
        {"rows beyond the data", [](Frame& f) { f.SetHeight(f.GetHeight() + 1); }},
        {"rows short of the data", [](Frame& f) { f.SetHeight(f.GetHeight() - 1); }},
        {"stride below the width", [](Frame& f) { f.SetWidth(f.GetWidth() + 1); }},
        {"no width", [](Frame& f) { f.SetWidth(0); }},
        {"beyond the side bound",
            [](Frame& f) {
                f.SetWidth(20000);
                f.SetStride(80000);
                f.SetHeight(0);
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice device;
        auto frame = MakeFrame(16, 16, 64);
        c.spoil(*frame);
        // MakeFrame set the format before the spoiling; without this the frame would still
        // describe the good one.
        frame->UpdateFormat();
        device.OnFrame(std::move(frame));
        device.OnFrame(nullptr);
        EXPECT_EQ(device.GetFormat().width, 0);
        EXPECT_FALSE(Newest(device));
    }
}

// Under a thread sanitizer: the format and the id are read while they are set.
TEST(ICaptureDevice, ReadersOnOtherThreadsSeeNoFormatOrTheWholeOne)
{
    TestDevice device;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const KETA::ImageFormat seen = device.GetFormat();
            // All frames share one layout, so the empty format and this one are the only values a
            // whole read can give; any mix of the two counts as torn.
            if (seen != KETA::ImageFormat{} && seen != KETA::ImageFormat{128, 4, 32, 8})
                ++torn;
            device.GetId();
            device.GetStatus();
        }
    });
    for (int i = 0; i < 20; ++i) {
        device.SetDeviceId("Cam" + std::to_string(i));
        device.SetStatus(i % 2 ? CaptureDeviceStatus::Streaming : CaptureDeviceStatus::Closed);
        device.OnFrame(MakeFrame(32, 8, 128));
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST(ICaptureDevice, PreviewSendsTheNewestFrameToThePortOfItsId)
{
    // The port is named after the full id, Cam.Cam, not the Cam given to SetDeviceId.
    TestPeer preview(PortName(PortKind::kCameraPreview, "Cam.Cam"));
    ASSERT_TRUE(preview.WaitUntilServing(std::chrono::seconds(5)));
    TestDevice device;
    device.SetDeviceId("Cam");
    device.OnFrame(MakeFrame(8, 4, 48));
    device.StartPreview();
    ASSERT_TRUE(preview.WaitForRequests(1, std::chrono::seconds(5)));
    device.StopPreview();

    const auto request = preview.Requests().front();
    const auto message = RawFrameMessage::Parse(request.data(), request.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->width, 8);
    EXPECT_EQ(message->height, 4);
    EXPECT_EQ(message->stride, 48);
    // Row 3, pixel 7 begins at 3 * 48 + 7 * 4 = 172 and its red byte is x = 7. An offset worked
    // out from 8 * 4 = 32 bytes a row would miss the padding.
    EXPECT_EQ(message->rows[3 * 48 + 7 * 4], 7);
    EXPECT_EQ(message->rows[3 * 48 + 7 * 4 + 3], 0xFF);
}

// Every absent device shows the no-device picture: devices of one size share
// one opaque fitting of it, as a device would fit it for itself.
TEST(ICaptureDevice, DevicesOfOneSizeShareTheFittingOfTheNoDevicePicture)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    TestDevice own;
    TestDevice first;
    TestDevice second;
    for (TestDevice* device : {&own, &first, &second}) {
        device->OnFrame(StatusPictures::Blank({640 * 4, 4, 640, 480}, 255));
        std::unique_ptr<Frame> picture = StatusPictures::Show(Frame::StatusImage::NoDevice);
        if (device == &own)
            picture->GetData(); // bytes of its own: no status picture any more
        device->OnFrame(std::move(picture));
    }
    const auto fittedByItself = Newest(own);
    const auto shared = Newest(first);
    ASSERT_TRUE(fittedByItself);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->format, (KETA::ImageFormat{640 * 4, 4, 640, 480}));
    EXPECT_TRUE(shared->bytes == fittedByItself->bytes);
    EXPECT_EQ(shared->Rgba(0, 0) & 0xFF, 0xFFu);
    int32_t index = 0;
    const FrameLoan firstFrame = first.AcquireFrame(&index, false);
    const FrameLoan secondFrame = second.AcquireFrame(&index, false);
    EXPECT_TRUE(firstFrame->HasSharedPixels());
    // One address proves shared bytes, where equal contents could be two copies. Both loans are
    // still held here, so both pointers stay valid while they are compared.
    EXPECT_EQ(firstFrame->GetData(), secondFrame->GetData());
    unsetenv("QVX_SYSTEM_ROOT");
}
