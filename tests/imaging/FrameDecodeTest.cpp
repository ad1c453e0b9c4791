#include "core/GlobalSettings.h"
#include "imaging/Frame.h"
#include "imaging/StatusPictures.h"
#include "platform/TurboJpegEncoder.h"
#include "platform/TurboJpegHandle.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

using KETA::ImageFormat;

namespace {

// A picture with a smooth left-to-right red ramp and a constant green and blue.
std::vector<uint8_t> Ramp(int width, int height)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
            p[1] = 64;
            p[2] = 192;
        }
    }
    return rgb;
}

std::vector<uint8_t> RampJpeg(int width, int height)
{
    return EncodeJpeg(Ramp(width, height), width, height, 90);
}

std::unique_ptr<Frame> CompressedFrame(const std::vector<uint8_t>& bytes)
{
    auto frame = std::make_unique<Frame>();
    frame->SetData(bytes.data(), static_cast<int32_t>(bytes.size()), true);
    frame->SetCompressed(1);
    return frame;
}

std::vector<uint8_t> Bytes(const Frame& frame)
{
    return {frame.GetData(), frame.GetData() + frame.GetLength()};
}

// Rewrites the size that the JPEG's start-of-frame segment claims.
void ClaimSize(std::vector<uint8_t>& jpeg, uint16_t width, uint16_t height)
{
    for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            return;
        }
    }
    FAIL() << "no start-of-frame segment";
}

void ExpectUntouched(Frame& frame, const std::vector<uint8_t>& bytes)
{
    EXPECT_EQ(Bytes(frame), bytes);
    EXPECT_EQ(frame.IsCompressed(), 1);
    EXPECT_EQ(frame.GetWidth(), 0);
    EXPECT_EQ(frame.GetHeight(), 0);
    EXPECT_EQ(*frame.GetFormat(), ImageFormat{});
}

// A progressive grey 8 x 8 JPEG of `scans` scans: its first scan (the DC
// coefficients at reduced precision) comes again and again before the end at
// full precision, which is a valid progression however often it is repeated.
std::vector<uint8_t> ManyScanJpeg(int scans)
{
    const std::vector<uint8_t> grey(64, 128);
    TurboJpegHandle compressor = TurboJpegHandle::Compressor();
    unsigned char* raw = nullptr;
    unsigned long length = 0;
    if (tjCompress2(compressor.Get(), grey.data(), 8, 8, 8, TJPF_GRAY, &raw, &length, TJSAMP_GRAY, 90,
            TJFLAG_PROGRESSIVE)
        != 0)
        return {};
    std::vector<uint8_t> jpeg(raw, raw + length);
    tjFree(raw);
    // Scans and EOI are found by their markers; 0xFF in entropy data is
    // stuffed (FF 00), so the first start of scan is a marker.
    auto find = [&jpeg](uint8_t marker, size_t from) {
        for (size_t i = from; i + 1 < jpeg.size(); ++i) {
            if (jpeg[i] == 0xFF && jpeg[i + 1] == marker)
                return i;
        }
        return jpeg.size();
    };
    const size_t first = find(0xDA, 2);
    size_t end = first + 2;
    while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0x00))
        ++end;
    int existing = 0;
    for (size_t at = find(0xDA, 2); at < jpeg.size(); at = find(0xDA, at + 2))
        ++existing;
    std::vector<uint8_t> again(jpeg.begin() + std::ptrdiff_t(first), jpeg.begin() + std::ptrdiff_t(end));
    // After the marker, the length, the component count and two bytes per
    // component: Ss 0, Se 0, then Ah and Al, both 0 for the DC at full precision.
    again.at(7 + 2 * size_t(again.at(4))) = 0x00;
    const size_t eoi = find(0xD9, end);
    for (int i = existing; i < scans; ++i)
        jpeg.insert(jpeg.begin() + std::ptrdiff_t(eoi), again.begin(), again.end());
    return jpeg;
}

} // namespace

TEST(FrameDecode, LiveViewJpegBecomesPackedOpaqueRgba)
{
    auto frame = CompressedFrame(RampJpeg(1024, 576));
    frame->Decompress();
    EXPECT_EQ(frame->IsCompressed(), 0);
    EXPECT_EQ(frame->GetLength(), 2'359'296);
    EXPECT_EQ(frame->GetStride(), 4096);
    EXPECT_EQ(frame->GetBytesPerPixel(), 4);
    EXPECT_EQ(*frame->GetFormat(), (ImageFormat{4096, 4, 1024, 576}));
    const uint8_t* data = frame->GetData();
    // Decoded into pixels of its own, starting on a page as every frame's do.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 4096, 0u);
    for (int32_t i = 3; i < frame->GetLength(); i += 4)
        ASSERT_EQ(data[i], 255) << i;
    // R, G, B order: the ramp's right end is red 255 over green 64 and blue 192.
    const uint8_t* rightEnd = data + 300 * 4096 + 1023 * 4;
    EXPECT_NEAR(rightEnd[0], 255, 6);
    EXPECT_NEAR(rightEnd[1], 64, 6);
    EXPECT_NEAR(rightEnd[2], 192, 6);
}

TEST(FrameDecode, DecodesBytesItDoesNotOwn)
{
    const std::vector<uint8_t> jpeg = RampJpeg(64, 32);
    Frame frame;
    frame.DecompressJpeg(jpeg.data(), static_cast<int32_t>(jpeg.size()));
    EXPECT_EQ(*frame.GetFormat(), (ImageFormat{256, 4, 64, 32}));
    EXPECT_EQ(frame.GetLength(), 64 * 32 * 4);
}

TEST(FrameDecode, TruncatedJpegComesBackCompressedWithTheHeaderGeometry)
{
    std::vector<uint8_t> jpeg = RampJpeg(1024, 576);
    jpeg.resize(jpeg.size() / 2);
    auto frame = CompressedFrame(jpeg);
    frame->Decompress();
    EXPECT_EQ(Bytes(*frame), jpeg);
    EXPECT_EQ(frame->IsCompressed(), 1);
    EXPECT_EQ(*frame->GetFormat(), (ImageFormat{4096, 4, 1024, 576}));
    // Its length does not match that geometry, so no pipeline can read it.
    EXPECT_EQ(frame->LockRead(*frame->GetFormat()), nullptr);
}

TEST(FrameDecode, DataThatIsNoJpegLeavesTheFrameUntouched)
{
    const std::vector<uint8_t> text{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
    auto frame = CompressedFrame(text);
    frame->Decompress();
    ExpectUntouched(*frame, text);
}

TEST(FrameDecode, HeaderClaimingASizeBeyondTheBoundStaysCompressed)
{
    const struct {
        uint16_t width, height;
        // Beyond the sides any frame can have, then within them but beyond the
        // pixel budget (a 4096 x 4096 frame), which keeps a 100-byte file from
        // costing a gigabyte and seconds of decoding.
    } claims[] = {{65535, 65535}, {16385, 16}, {16, 16385}, {16384, 16384}, {4097, 4096}, {16384, 1025}};
    for (const auto& claim : claims) {
        std::vector<uint8_t> jpeg = RampJpeg(16, 16);
        ClaimSize(jpeg, claim.width, claim.height);
        auto frame = CompressedFrame(jpeg);
        frame->Decompress();
        ExpectUntouched(*frame, jpeg);
    }
}

// 118 bytes, arithmetic-coded, claiming 10004 x 12288: it decoded "successfully"
// to 480 MB in 3 s.
TEST(FrameDecode, TinyJpegClaimingAHugeSizeIsRefused)
{
    const std::vector<uint8_t> bomb = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x42, 0x00, 0x01,
        0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e,
        0x0c, 0x0a, 0x10, 0x0e, 0x0d, 0x0e, 0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18,
        0x33, 0x01, 0x25, 0x19, 0x28, 0x3a, 0x33, 0x3d, 0x3c, 0x39, 0x31, 0x79, 0x33, 0x40, 0x48, 0x5c, 0x41,
        0x40, 0x44, 0x57, 0x45, 0x35, 0x36, 0x50, 0x65, 0x51, 0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x79,
        0x79, 0x4d, 0x70, 0x64, 0x98, 0x5c, 0x65, 0x67, 0x63, 0xff, 0xc9, 0x00, 0x0b, 0x08, 0x30, 0x00, 0x27,
        0x14, 0x01, 0x01, 0x11, 0x00, 0xff, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x30,
        0xbf, 0xc7, 0xff, 0xd9};
    auto frame = CompressedFrame(bomb);
    frame->Decompress();
    ExpectUntouched(*frame, bomb);
}

// The budget is a pixel count: a frame of exactly that many pixels is decoded.
TEST(FrameDecode, HeaderAtThePixelBudgetIsDecoded)
{
    std::vector<uint8_t> jpeg = RampJpeg(16, 16);
    ClaimSize(jpeg, 4096, 4096);
    auto frame = CompressedFrame(jpeg);
    frame->Decompress();
    EXPECT_EQ(frame->GetWidth(), 4096);
    EXPECT_EQ(frame->GetHeight(), 4096);
}

// Thousands of tiny scans cost minutes of decoding; no camera sends more than
// a handful, and the decoder gives up after 500.
TEST(FrameDecode, ProgressiveJpegOfMoreThanFiveHundredScansStaysCompressed)
{
    for (const int scans : {6, 500}) {
        auto frame = CompressedFrame(ManyScanJpeg(scans));
        frame->Decompress();
        EXPECT_EQ(frame->IsCompressed(), 0) << scans;
        EXPECT_EQ(*frame->GetFormat(), (ImageFormat{32, 4, 8, 8})) << scans;
    }
    const std::vector<uint8_t> jpeg = ManyScanJpeg(501);
    auto frame = CompressedFrame(jpeg);
    frame->Decompress();
    EXPECT_EQ(Bytes(*frame), jpeg);
    EXPECT_EQ(frame->IsCompressed(), 1);
}

TEST(FrameDecode, RawFramesAreNotDecoded)
{
    const std::vector<uint8_t> jpeg = RampJpeg(16, 16);
    auto frame = CompressedFrame(jpeg);
    frame->SetCompressed(0);
    frame->Decompress();
    EXPECT_EQ(Bytes(*frame), jpeg);
    EXPECT_EQ(frame->GetWidth(), 0);
}

TEST(FrameDecode, LoadFileReadsTheWholeFile)
{
    const std::string path = qvxtest::DataHome() + "/picture.jpg";
    const std::vector<uint8_t> jpeg = RampJpeg(16, 16);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    Frame frame;
    frame.LoadFile(path);
    EXPECT_EQ(Bytes(frame), jpeg);
}

TEST(FrameDecode, LoadFileOfAnAbsentOrEmptyFileChangesNothing)
{
    const std::string empty = qvxtest::DataHome() + "/empty";
    std::ofstream(empty).close();
    for (const std::string& path : {empty, qvxtest::DataHome() + "/absent"}) {
        Frame frame;
        frame.LoadFile(path);
        EXPECT_EQ(frame.GetData(), nullptr) << path;
        EXPECT_EQ(frame.GetLength(), 0) << path;
    }
}

class StatusImages : public testing::Test {
protected:
    void SetUp() override { setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1); }
    void TearDown() override { unsetenv("QVX_SYSTEM_ROOT"); }

    static std::vector<uint8_t> CentrePixel(Frame& frame)
    {
        const uint8_t* p
            = frame.GetData() + (frame.GetHeight() / 2) * frame.GetStride() + frame.GetWidth() / 2 * 4;
        return {p, p + 4};
    }
};

TEST_F(StatusImages, AreFoundThroughTheRootAndDecodeToDistinctPictures)
{
    Frame images[3];
    images[0].LoadDefaultImage(true);
    images[1].LoadBusyImage(true);
    images[2].LoadNoDeviceImage(true);
    for (Frame& image : images) {
        ASSERT_EQ(image.IsCompressed(), 0);
        EXPECT_EQ(*image.GetFormat(), (ImageFormat{1920 * 4, 4, 1920, 1080}));
    }
    EXPECT_NE(CentrePixel(images[0]), CentrePixel(images[1]));
    EXPECT_NE(CentrePixel(images[1]), CentrePixel(images[2]));
    EXPECT_NE(CentrePixel(images[0]), CentrePixel(images[2]));
}

TEST_F(StatusImages, ShrinkEvenlyForCameras)
{
    for (const int32_t k : {2, 4}) {
        Frame image;
        image.LoadBusyImage(true);
        image.Downscale(k);
        EXPECT_EQ(image.GetWidth(), 1920 / k);
        EXPECT_EQ(image.GetHeight(), 1080 / k);
    }
}

TEST_F(StatusImages, LoadWithoutDecodingGivesTheJpegFile)
{
    Frame image;
    image.LoadNoDeviceImage(false);
    EXPECT_EQ(image.IsCompressed(), 1);
    ASSERT_GT(image.GetLength(), 2);
    EXPECT_EQ(image.GetData()[0], 0xFF);
    EXPECT_EQ(image.GetData()[1], 0xD8);
}

TEST_F(StatusImages, AbsentImageGivesACompressedFrameWithoutData)
{
    setenv("QVX_SYSTEM_ROOT", qvxtest::DataHome().c_str(), 1);
    Frame image;
    image.LoadDefaultImage(true);
    EXPECT_EQ(image.GetData(), nullptr);
    EXPECT_EQ(image.GetLength(), 0);
    EXPECT_EQ(image.IsCompressed(), 1);
    image.Decompress();
    EXPECT_EQ(image.GetLength(), 0);
}

namespace {

const uint8_t* PixelsOf(const Frame& frame)
{
    return frame.GetData();
}

bool SameBytes(const Frame& a, const Frame& b)
{
    return a.GetLength() == b.GetLength() && a.GetData() != nullptr && b.GetData() != nullptr
        && std::equal(a.GetData(), a.GetData() + a.GetLength(), b.GetData());
}

} // namespace

// Each camera once decoded its own picture every second (80 ms and 9 MiB);
// now every frame that shows a picture at one factor shows the same bytes,
// those that decoding and shrinking it give.
TEST_F(StatusImages, AreDecodedOnceAndSharedByEveryFrameThatShowsThem)
{
    for (const int32_t factor : {1, 2, 4}) {
        Frame decoded;
        decoded.LoadNoDeviceImage(true);
        decoded.Downscale(factor);
        const std::unique_ptr<Frame> first = StatusPictures::Show(Frame::StatusImage::NoDevice, factor);
        const std::unique_ptr<Frame> second = StatusPictures::Show(Frame::StatusImage::NoDevice, factor);
        EXPECT_TRUE(first->HasSharedPixels()) << factor;
        EXPECT_EQ(PixelsOf(*first), PixelsOf(*second)) << factor;
        EXPECT_EQ(*first->GetFormat(), *decoded.GetFormat()) << factor;
        EXPECT_TRUE(SameBytes(*first, decoded)) << factor;
    }
    EXPECT_NE(PixelsOf(*StatusPictures::Show(Frame::StatusImage::Busy)),
        PixelsOf(*StatusPictures::Show(Frame::StatusImage::Default)));
}

// Every camera's thread may ask at the same moment: all get the one decode.
TEST_F(StatusImages, ThreadsAskingAtOnceShareOneDecode)
{
    std::vector<const uint8_t*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back(
            [&seen, i] { seen[i] = PixelsOf(*StatusPictures::Show(Frame::StatusImage::Busy, 4)); });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), 8);
}

// A picture missing from the bundle is shown once it is there.
TEST_F(StatusImages, AnAbsentPictureIsLookedForAtEveryShow)
{
    const std::string root = qvxtest::DataHome() + "/root";
    setenv("QVX_SYSTEM_ROOT", root.c_str(), 1);
    const std::unique_ptr<Frame> absent = StatusPictures::Show(Frame::StatusImage::Default);
    EXPECT_EQ(absent->GetLength(), 0);
    EXPECT_EQ(absent->IsCompressed(), 1);

    const std::string path = Frame::StatusImagePath(Frame::StatusImage::Default);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(std::string(QVX_TEST_SYSTEM_ROOT) + path.substr(root.size()), path);
    const std::unique_ptr<Frame> found = StatusPictures::Show(Frame::StatusImage::Default);
    EXPECT_EQ(found->IsCompressed(), 0);
    EXPECT_EQ(*found->GetFormat(), (ImageFormat{1920 * 4, 4, 1920, 1080}));
    std::filesystem::remove_all(root);
}

TEST(StatusPictures, SavedSizesShareOneBlockOfBlackPerAlpha)
{
    const std::unique_ptr<Frame> small = StatusPictures::Blank({8, 4, 2, 2}, 0);
    const std::unique_ptr<Frame> large = StatusPictures::Blank({64, 4, 16, 16}, 0);
    const std::unique_ptr<Frame> again = StatusPictures::Blank({8, 4, 2, 2}, 0);
    for (const Frame* blank : {small.get(), large.get(), again.get()}) {
        EXPECT_TRUE(blank->HasSharedPixels());
        EXPECT_EQ(std::count(blank->GetData(), blank->GetData() + blank->GetLength(), 0), blank->GetLength());
    }
    EXPECT_EQ(PixelsOf(*again), PixelsOf(*large));
    EXPECT_EQ(*large->GetFormat(), (ImageFormat{64, 4, 16, 16}));

    const std::unique_ptr<Frame> opaque = StatusPictures::Blank({8, 4, 2, 2}, 255);
    EXPECT_EQ(std::vector<uint8_t>(PixelsOf(*opaque), PixelsOf(*opaque) + 8),
        (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 255}));
    // A device keeps it shared: its frames must be opaque, and these are.
    opaque->SetAlpha(255);
    EXPECT_TRUE(opaque->HasSharedPixels());

    // Rows that are not tight RGBA get bytes of their own, black all the same.
    const std::unique_ptr<Frame> padded = StatusPictures::Blank({12, 4, 2, 1}, 255);
    EXPECT_FALSE(padded->HasSharedPixels());
    EXPECT_EQ(std::vector<uint8_t>(PixelsOf(*padded), PixelsOf(*padded) + 12),
        (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0}));
}

// Cameras (and devices) of one size that show one picture share one fitting
// of it while any of them shows it; a frame that is no status picture is
// fitted by its caller every time.
TEST_F(StatusImages, AreFittedOnceForEachSizeAndKindWhileShown)
{
    const ImageFormat size{64 * 4, 4, 64, 48};
    int32_t fits = 0;
    const auto fit = [&fits, &size] {
        ++fits;
        return Frame::Zeroed(size);
    };
    const auto fitted = [&](const Frame& shown, const ImageFormat& format, bool opaque) {
        return StatusPictures::Fitted(shown, format, opaque, fit);
    };
    const std::unique_ptr<Frame> picture = StatusPictures::Show(Frame::StatusImage::NoDevice, 4);
    std::unique_ptr<Frame> first = fitted(*picture, size, false);
    std::unique_ptr<Frame> second
        = fitted(*StatusPictures::Show(Frame::StatusImage::NoDevice, 4), size, false);
    EXPECT_EQ(fits, 1);
    EXPECT_EQ(PixelsOf(*first), PixelsOf(*second));
    EXPECT_EQ(*second->GetFormat(), size);
    const std::unique_ptr<Frame> opaque = fitted(*picture, size, true);
    const std::unique_ptr<Frame> other = fitted(*picture, ImageFormat{32 * 4, 4, 32, 24}, false);
    EXPECT_EQ(fits, 3);

    Frame own;
    own.CopyFrom(picture.get());
    own.GetData(); // written: no longer the status picture
    fitted(own, size, false);
    fitted(own, size, false);
    EXPECT_EQ(fits, 5);

    first.reset();
    second.reset();
    fitted(*picture, size, false);
    EXPECT_EQ(fits, 6);
}

// Saved sizes are a file's word: fittings of many sizes near the largest held
// a frame each (64 cameras, 4 GiB). The fittings shown stay within a budget in
// all; past it a size shows shared black, unfitted, and one warning says so.
TEST_F(StatusImages, FittingsShownStayWithinTheirBudgetInAll)
{
    GlobalSettings::SetLogLevel(4, false);
    qvxtest::LogReader log;
    int32_t fits = 0;
    const std::unique_ptr<Frame> picture = StatusPictures::Show(Frame::StatusImage::NoDevice, 4);
    std::vector<std::unique_ptr<Frame>> shown;
    int64_t held = 0;
    for (int32_t height = 4096; height > 4080; --height) {
        const ImageFormat size{4096 * 4, 4, 4096, height};
        shown.push_back(StatusPictures::Fitted(*picture, size, false, [&fits, &size] {
            ++fits;
            return Frame::Zeroed(size);
        }));
        EXPECT_EQ(*shown.back()->GetFormat(), size);
        if (fits == int32_t(shown.size()))
            held += size.ByteCount();
    }
    EXPECT_LE(held, StatusPictures::kMaxFittedBytes);
    EXPECT_EQ(fits, int32_t(StatusPictures::kMaxFittedBytes / (int64_t{4096} * 4096 * 4)));
    const Frame& black = *shown.back();
    EXPECT_TRUE(black.HasSharedPixels());
    EXPECT_EQ(
        std::vector<uint8_t>(black.GetData(), black.GetData() + 4), (std::vector<uint8_t>{0, 0, 0, 255}));
    EXPECT_EQ(qvxtest::LogReader::Count(log.NewTexts(),
                  "StatusPictures::Fitted: status pictures past 256 MiB in all, showing black"),
        1u);
    // Once shown no more, a fitting frees its part of the budget.
    shown.clear();
    const ImageFormat size{4096 * 4, 4, 4096, 4000};
    StatusPictures::Fitted(*picture, size, false, [&fits, &size] {
        ++fits;
        return Frame::Zeroed(size);
    });
    EXPECT_EQ(fits, int32_t(StatusPictures::kMaxFittedBytes / (int64_t{4096} * 4096 * 4)) + 1);
}
