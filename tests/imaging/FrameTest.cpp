/*
 * Checks a frame's pixel bytes and the geometry that describes them: locking, copying, sharing,
 * and the operations that rewrite pixels in place. Frames are mostly built with a counting byte
 * pattern, so an expected result can be worked out from byte positions. The setters change single
 * fields, and the format object follows only once it is refreshed. Frames may show the same pixels
 * until one is written, and the non-const GetData counts as a write. Reads that must not break the
 * sharing therefore go through a const frame.
 */
#include "imaging/Frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <utility>
#include <vector>

using KETA::ImageFormat;

namespace {

// The order here is width, height, pixel size, stride, while ImageFormat literals run stride,
// pixel size, width, height. {4, 4, 4, 16} here is ImageFormat{16, 4, 4, 4}, so values can't be
// pasted from one to the other.
struct Geometry {
    int32_t width, height, bytesPerPixel, stride;
};

// A raw frame whose byte i holds `first + i`, so every byte says where it came from.
std::unique_ptr<Frame> MakeFrame(Geometry g, int32_t length, uint8_t first = 0)
{
    auto frame = std::make_unique<Frame>();
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    // The counter is a uint8_t and wraps after 255, so bytes are distinct only in frames of up to
    // 256 bytes.
    std::iota(bytes.begin(), bytes.end(), first);
    // A new frame holds no bytes, so this must be the reallocating form; with false nothing would
    // be stored.
    frame->SetData(bytes.data(), length, true);
    frame->SetWidth(g.width);
    frame->SetHeight(g.height);
    frame->SetBytesPerPixel(g.bytesPerPixel);
    frame->SetStride(g.stride);
    // The setters alone leave GetFormat as it was, so the format is refreshed once all four fields
    // are in.
    frame->UpdateFormat();
    return frame;
}

// Taking the frame as const selects the const GetData, so looking at the bytes never gives a
// sharing frame its own copy. A frame without data yields an empty vector.
std::vector<uint8_t> Bytes(const Frame& frame)
{
    return {frame.GetData(), frame.GetData() + frame.GetLength()};
}

// Built from the single getters, not from GetFormat, so a test can check that the fields and the
// stored format agree.
ImageFormat FormatOf(const Frame& frame)
{
    return {frame.GetStride(), frame.GetBytesPerPixel(), frame.GetWidth(), frame.GetHeight()};
}

// Steps by stride, not by width, so padded rows work: with a stride of 36 and 4-byte pixels, (2,
// 2) starts at 2 * 36 + 2 * 4 = 80.
const uint8_t* Pixel(const Frame& frame, int x, int y)
{
    return frame.GetData() + y * frame.GetStride() + x * frame.GetBytesPerPixel();
}

} // namespace

// The count compared is stride times height. 16 * 4, 8 * 8 and 32 * 2 all give 64 and lock,
// whatever the width and pixel size say. The match must be exact: a request for fewer bytes is
// refused just like one for more.
TEST(Frame, LockComparesOnlyTheByteCount)
{
    auto frame = MakeFrame({4, 4, 4, 16}, 64);
    EXPECT_EQ(frame->LockRead(ImageFormat{16, 4, 4, 4}), frame->GetData());
    EXPECT_EQ(frame->LockRead(ImageFormat{8, 2, 4, 8}), frame->GetData()); // other shape, same 64 bytes
    EXPECT_EQ(frame->LockWrite(ImageFormat{32, 4, 8, 2}), frame->GetData());
    // 16 * 3 = 48 bytes would fit in the 64 held, yet it gets null.
    EXPECT_EQ(frame->LockRead(ImageFormat{16, 4, 4, 3}), nullptr);
    EXPECT_EQ(frame->LockRead(ImageFormat{13, 4, 3, 5}), nullptr); // 65 bytes
    EXPECT_EQ(frame->LockWrite(ImageFormat{21, 4, 5, 3}), nullptr); // 63 bytes
    EXPECT_EQ(frame->Unlock(nullptr), 0);
    EXPECT_EQ(frame->Unlock(frame->GetData()), 0);
    EXPECT_TRUE(frame->IsStatic());
}

TEST(Frame, NeedsClearFlagStartsLowAndFollowsItsSetters)
{
    Frame frame;
    EXPECT_FALSE(frame.NeedsClear());
    frame.SetNeedsClear();
    EXPECT_TRUE(frame.NeedsClear());
    frame.ResetNeedsClear();
    EXPECT_FALSE(frame.NeedsClear());
}

TEST(Frame, FormatFollowsSettersOnlyThroughUpdateFormat)
{
    auto frame = MakeFrame({4, 4, 4, 16}, 64);
    frame->SetWidth(2);
    frame->SetStride(8);
    // Width and stride have changed already, but the stored format still shows the values of the
    // last refresh.
    EXPECT_EQ(*frame->GetFormat(), (ImageFormat{16, 4, 4, 4}));
    frame->UpdateFormat();
    EXPECT_EQ(*frame->GetFormat(), (ImageFormat{8, 4, 2, 4}));
}

TEST(Frame, SetDataWithoutReallocatingNeverWritesPastTheHeldBytes)
{
    auto frame = MakeFrame({2, 2, 1, 2}, 4);
    const std::vector<uint8_t> src{9, 9, 9, 9, 9, 9};
    // Six bytes don't fit in the four held, and the call then copies nothing at all rather than
    // the first four.
    frame->SetData(src.data(), 6, false);
    EXPECT_EQ(Bytes(*frame), (std::vector<uint8_t>{0, 1, 2, 3}));
    frame->SetData(src.data(), 3, false);
    // A shorter source replaces only the front; byte 3 and the length of 4 stay.
    EXPECT_EQ(Bytes(*frame), (std::vector<uint8_t>{9, 9, 9, 3}));
    frame->SetData(src.data(), 6, true);
    EXPECT_EQ(Bytes(*frame), src);

    // With no bytes held, even two are too many, and the frame stays without data.
    Frame empty;
    empty.SetData(src.data(), 2, false);
    EXPECT_EQ(empty.GetData(), nullptr);
    EXPECT_EQ(empty.GetLength(), 0);
}

TEST(Frame, AdoptedBytesAreItsDataWithoutACopyUntilReplaced)
{
    // The data ends exactly where the array does: offset 12 plus length 8 makes 20.
    auto bytes = std::make_unique<uint8_t[]>(20);
    bytes[12] = 7;
    const uint8_t* array = bytes.get();
    Frame frame;
    frame.AdoptData(std::move(bytes), 12, 8);
    EXPECT_EQ(frame.GetData(), array + 12);
    EXPECT_EQ(frame.GetLength(), 8);
    EXPECT_EQ(frame.GetData()[0], 7);
    // The adopted array goes whole (the sanitizer tree tells a wrong delete).
    frame.Allocate(4);
    // Allocate replaces the adopted bytes, so the length is the new 4 and no longer 8.
    EXPECT_EQ(frame.GetLength(), 4);

    // Without an array the offset and length passed are ignored, so no frame claims 8 bytes it
    // doesn't have.
    Frame nothing;
    nothing.AdoptData(nullptr, 12, 8);
    EXPECT_EQ(nothing.GetData(), nullptr);
    EXPECT_EQ(nothing.GetLength(), 0);
}

// Bytes taken over at an offset can be shared like any others: every frame
// shows them in place, a write copies only the data, and the whole array goes
// with the last frame (the sanitizer tree tells a wrong or early delete).
TEST(Frame, AdoptedBytesAreSharedInPlaceAndGoWithTheLastFrame)
{
    auto bytes = std::make_unique<uint8_t[]>(20);
    for (uint8_t i = 0; i < 20; ++i)
        bytes[i] = i;
    const uint8_t* start = bytes.get() + 12;
    auto adopted = std::make_unique<Frame>();
    adopted->AdoptData(std::move(bytes), 12, 8);
    adopted->SetGeometry({8, 4, 2, 1});
    // The shared pointer leads to the first data byte, 12 into the array, while ownership still
    // covers the array from its start.
    ASSERT_EQ(adopted->SharePixels().get(), start);

    Frame shown;
    shown.CopyFrom(adopted.get());
    Frame written;
    written.CopyFrom(adopted.get());
    // From here the array lives only through the two copies, so the reads below also check that it
    // outlasts the frame that adopted it.
    adopted.reset();
    // A plain GetData would give this frame its own bytes and the address would differ.
    EXPECT_EQ(std::as_const(shown).GetData(), start);
    written.GetData()[0] = 99;
    EXPECT_EQ(Bytes(written), (std::vector<uint8_t>{99, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(Bytes(shown), (std::vector<uint8_t>{12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST(Frame, CopyFromTakesAnOwnCopyOfDataAndGeometry)
{
    auto source = MakeFrame({2, 2, 4, 8}, 16, 100);
    Frame copy;
    copy.CopyFrom(source.get());
    // Both calls are the non-const GetData, so these are the addresses a writer would get, and
    // they must not be the same.
    ASSERT_NE(copy.GetData(), source->GetData());
    EXPECT_EQ(Bytes(copy), Bytes(*source));
    EXPECT_EQ(*copy.GetFormat(), (ImageFormat{8, 4, 2, 2}));
    EXPECT_EQ(copy.IsCompressed(), 0);
}

// The missing data is skipped, but every geometry field is taken, unset ones included: height and
// stride drop to 0 although 16 bytes remain. The source never refreshed its format, so the 3 in
// the copied format shows that CopyFrom derives it from the fields.
TEST(Frame, CopyFromAFrameWithoutDataKeepsOwnDataButTakesGeometry)
{
    auto frame = MakeFrame({2, 2, 4, 8}, 16);
    Frame geometryOnly;
    geometryOnly.SetWidth(3);
    geometryOnly.SetCompressed(1);
    frame->CopyFrom(&geometryOnly);
    EXPECT_EQ(frame->GetLength(), 16);
    EXPECT_EQ(frame->GetData()[5], 5);
    EXPECT_EQ(frame->GetWidth(), 3);
    EXPECT_EQ(frame->GetHeight(), 0);
    EXPECT_EQ(frame->IsCompressed(), 1);
    EXPECT_EQ(*frame->GetFormat(), (ImageFormat{0, 0, 3, 0}));
}

// This payload has no width, height or stride. A raw frame like that would not be copied, so the
// compressed flag must be looked at before the geometry is judged.
TEST(Frame, CopyFromACompressedFrameIgnoresItsGeometry)
{
    Frame jpeg;
    const std::vector<uint8_t> payload{0xFF, 0xD8, 1, 2, 3};
    jpeg.SetData(payload.data(), 5, true);
    jpeg.SetCompressed(1);
    Frame copy;
    copy.CopyFrom(&jpeg);
    EXPECT_EQ(Bytes(copy), payload);
    EXPECT_EQ(copy.IsCompressed(), 1);
}

TEST(Frame, ClearZeroesEveryByte)
{
    // The pattern starts at 1, so no byte is zero before the call.
    auto frame = MakeFrame({2, 2, 1, 2}, 4, 1);
    frame->Clear();
    EXPECT_EQ(Bytes(*frame), std::vector<uint8_t>(4, 0));
}

// Length is stride times height, padding included: the padded case has 6-byte rows in a stride of
// 12, and 12 * 2 = 24. Where no data can be held, the pointer is null and the length 0, but the
// geometry asked for is still recorded.
TEST(Frame, RawAndZeroedFramesHoldTheBytesOfTheirFormat)
{
    struct Case {
        const char* name;
        ImageFormat format;
        int32_t length; // 0: no data
    };
    // In the last case 65536 * 65536 is 2^32, which cut to 32 bits would be 0, so the size has to
    // be computed in a wider type.
    const Case cases[] = {
        {"tight RGBA", {8, 4, 2, 3}, 24},
        {"padded rows", {12, 3, 2, 2}, 24},
        {"no rows", {8, 4, 2, 0}, 0},
        {"more than a 32-bit length", {1 << 16, 4, 1 << 14, 1 << 16}, 0},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<Frame> raw = Frame::Raw(c.format);
        const std::unique_ptr<Frame> zeroed = Frame::Zeroed(c.format);
        for (const Frame* frame : {raw.get(), zeroed.get()}) {
            EXPECT_EQ(frame->GetLength(), c.length) << c.name;
            EXPECT_EQ(frame->GetData() != nullptr, c.length > 0) << c.name;
            EXPECT_EQ(FormatOf(*frame), c.format) << c.name;
            EXPECT_EQ(*const_cast<Frame*>(frame)->GetFormat(), c.format) << c.name;
            EXPECT_EQ(frame->IsCompressed(), 0) << c.name;
        }
        // Only the zeroed frame has its contents compared; nothing is expected of the raw frame's
        // bytes.
        EXPECT_EQ(Bytes(*zeroed), std::vector<uint8_t>(static_cast<size_t>(c.length), 0)) << c.name;
    }
    // A JPEG payload given raw geometry is raw from then on.
    Frame jpeg;
    jpeg.SetCompressed(1);
    jpeg.SetGeometry({8, 4, 2, 1});
    EXPECT_EQ(jpeg.IsCompressed(), 0);
    EXPECT_EQ(*jpeg.GetFormat(), (ImageFormat{8, 4, 2, 1}));
}

// A frame's own pixels start on a page however they were made, so that what
// a compositor pays to read or write them does not depend on where the heap
// put them, and they are the bytes they were made from.
TEST(Frame, OwnPixelArraysStartOnAPageAndHoldTheirBytes)
{
    // 3,686,400 bytes, exactly 900 pages of 4096.
    const int32_t length = 1280 * 4 * 720;
    const std::unique_ptr<Frame> made = MakeFrame({1280, 720, 4, 1280 * 4}, length, 5);
    Frame copy;
    copy.CopyFrom(made.get());
    Frame written;
    written.ShowSharedPixels(made->SharePixels(), length);
    // The pattern starts at 5, so this write changes no value but still makes the frame take its
    // own array. The bytes can then be compared with the source's.
    written.GetData()[0] = 5;
    Frame cleared;
    cleared.ShowSharedPixels(made->SharePixels(), length);
    cleared.Clear();
    const std::vector<uint8_t> bytes = Bytes(*made);
    // The pointers are to const, so checking the addresses doesn't itself cause a copy.
    for (const Frame* frame : {made.get(), &copy, &written, &cleared}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frame->GetData()) % 4096, 0u);
        EXPECT_EQ(frame->GetLength(), length);
    }
    EXPECT_NE(std::as_const(written).GetData(), std::as_const(*made).GetData());
    EXPECT_EQ(Bytes(copy), bytes);
    EXPECT_EQ(Bytes(written), bytes);
    EXPECT_EQ(Bytes(cleared), std::vector<uint8_t>(static_cast<size_t>(length), 0));
}

TEST(Frame, SharedPixelsAreShownWithoutACopy)
{
    auto owner = MakeFrame({2, 1, 4, 8}, 8, 10);
    const std::vector<uint8_t> original = Bytes(*owner);
    const std::shared_ptr<const uint8_t[]> pixels = owner->SharePixels();
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(std::as_const(*owner).GetData(), pixels.get());

    Frame shown;
    // Only the bytes and their length come with this call; the geometry has to be set separately
    // before the frame describes a picture.
    shown.ShowSharedPixels(pixels, 8);
    shown.SetWidth(2);
    shown.SetHeight(1);
    shown.SetBytesPerPixel(4);
    shown.SetStride(8);
    shown.UpdateFormat();
    EXPECT_TRUE(shown.HasSharedPixels());
    // Locking for reading hands out the shared address itself, unlike LockWrite, which makes an
    // own copy first.
    EXPECT_EQ(shown.LockRead(ImageFormat{8, 4, 2, 1}), pixels.get());
    Frame copy;
    copy.CopyFrom(&shown);
    EXPECT_EQ(std::as_const(copy).GetData(), pixels.get());
    EXPECT_EQ(Bytes(copy), original);
}

// Every way of writing a frame that shows shared pixels gives it its own
// bytes first: the other frames showing them keep their picture.
TEST(Frame, WritesToSharedPixelsGoToAnOwnCopy)
{
    auto owner = MakeFrame({2, 1, 4, 8}, 8, 10);
    const std::vector<uint8_t> original = Bytes(*owner);
    const std::shared_ptr<const uint8_t[]> pixels = owner->SharePixels();
    const uint8_t zeros[8] = {};
    struct Case {
        const char* name;
        std::function<void(Frame&)> write;
        std::vector<uint8_t> written;
    };
    // Each case lists the whole result, so it also shows that the bytes not written came along
    // into the copy. SetData, for one, replaces two bytes and must keep 12 to 17 behind them.
    const Case cases[] = {
        {"GetData", [](Frame& f) { f.GetData()[0] = 99; }, {99, 11, 12, 13, 14, 15, 16, 17}},
        {"LockWrite",
            [](Frame& f) {
                f.LockWrite(ImageFormat{8, 4, 2, 1})[1] = 99;
            },
            {10, 99, 12, 13, 14, 15, 16, 17}},
        {"SetData", [&](Frame& f) { f.SetData(zeros, 2, false); }, {0, 0, 12, 13, 14, 15, 16, 17}},
        {"Clear", [](Frame& f) { f.Clear(); }, std::vector<uint8_t>(8, 0)},
        {"SetAlpha", [](Frame& f) { f.SetAlpha(1); }, {10, 11, 12, 1, 14, 15, 16, 1}},
        {"ReorderChannels", [](Frame& f) { f.ReorderChannels(2, 1, 0, 3); },
            {12, 11, 10, 13, 16, 15, 14, 17}},
    };
    for (const Case& c : cases) {
        Frame shown;
        shown.CopyFrom(owner.get());
        // The owner's pixels have been shared above, so CopyFrom shares them as well; without this
        // check a case could pass on a frame that had its own bytes all along.
        ASSERT_TRUE(shown.HasSharedPixels()) << c.name;
        c.write(shown);
        EXPECT_FALSE(shown.HasSharedPixels()) << c.name;
        EXPECT_EQ(Bytes(shown), c.written) << c.name;
        EXPECT_EQ(Bytes(*owner), original) << c.name;
    }
    // Alpha that holds the value already is left alone, and the pixels shared.
    const std::vector<uint8_t> opaque{1, 2, 3, 255, 4, 5, 6, 255};
    Frame picture;
    picture.SetData(opaque.data(), 8, true);
    picture.SetGeometry({8, 4, 2, 1});
    Frame shown;
    shown.ShowSharedPixels(picture.SharePixels(), 8);
    shown.SetGeometry({8, 4, 2, 1});
    shown.SetAlpha(255);
    EXPECT_TRUE(shown.HasSharedPixels());
}

// Geometry that does not describe the frame's own bytes must never be trusted.
struct BadGeometry {
    const char* name;
    Geometry geometry;
    // The bytes really held, set apart from what the geometry claims.
    int32_t length;
};

class PixelOperationsOnBadGeometry : public testing::TestWithParam<BadGeometry> {};

// All four operations run in a row on one frame, and bytes, fields and format must come out as
// they went in. Copying such a frame is refused as a whole, leaving the target with neither data
// nor geometry.
TEST_P(PixelOperationsOnBadGeometry, LeaveTheFrameUntouched)
{
    const auto& [name, geometry, length] = GetParam();
    auto frame = MakeFrame(geometry, length);
    const std::vector<uint8_t> before = Bytes(*frame);
    frame->Downscale(2);
    frame->RgbToRgba(true);
    frame->SetAlpha(7);
    frame->ReorderChannels(2, 1, 0, 3);
    EXPECT_EQ(Bytes(*frame), before);
    const ImageFormat claimed{geometry.stride, geometry.bytesPerPixel, geometry.width, geometry.height};
    EXPECT_EQ(FormatOf(*frame), claimed);
    EXPECT_EQ(*frame->GetFormat(), claimed);

    Frame target;
    target.CopyFrom(frame.get());
    EXPECT_EQ(target.GetData(), nullptr);
    EXPECT_EQ(target.GetWidth(), 0);
}

// Each case breaks one rule. A 4-pixel RGBA row needs 16 bytes, so a stride of 15 is too short; 4
// rows of 16 need 64, so 63 is too few. Negative height and stride multiply to 48, the true
// length, so signs need their own check. The last size, 3 * 2^32, is 0 in 32 bits. Both pixel
// sizes appear because RgbToRgba acts on 3-byte pixels and SetAlpha on 4-byte ones.
INSTANTIATE_TEST_SUITE_P(Frame, PixelOperationsOnBadGeometry,
    testing::Values(BadGeometry{"NoWidth", {0, 4, 4, 16}, 64}, BadGeometry{"NoHeight", {4, 0, 3, 12}, 48},
        BadGeometry{"NegativeWidth", {-4, 4, 4, 16}, 64},
        BadGeometry{"NegativeHeightAndStride", {4, -4, 3, -12}, 48},
        BadGeometry{"NoPixelSize", {4, 4, 0, 16}, 64},
        BadGeometry{"StrideShorterThanRgbaRow", {4, 4, 4, 15}, 64},
        BadGeometry{"StrideShorterThanRgbRow", {4, 4, 3, 11}, 48},
        BadGeometry{"RgbaRowsBeyondLength", {4, 4, 4, 16}, 63},
        BadGeometry{"RgbRowsBeyondLength", {4, 4, 3, 12}, 47},
        BadGeometry{"TwiceTheRowsHeld", {4, 8, 4, 16}, 64},
        BadGeometry{"SizeOverflowing32Bits", {1 << 16, 1 << 16, 3, 3 << 16}, 48}),
    [](const testing::TestParamInfo<BadGeometry>& param) { return param.param.name; });

TEST(Frame, PixelOperationsLeaveCompressedFramesAlone)
{
    // The geometry fits the 12 bytes, so the compressed flag is the only reason to leave them
    // alone.
    auto frame = MakeFrame({2, 2, 3, 6}, 12);
    frame->SetCompressed(1);
    const std::vector<uint8_t> before = Bytes(*frame);
    frame->Downscale(2);
    frame->RgbToRgba(true);
    frame->ReorderChannels(2, 1, 0, 3);
    EXPECT_EQ(Bytes(*frame), before);
    EXPECT_EQ(frame->GetBytesPerPixel(), 3);
}

TEST(Frame, DownscaleKeepsTheTopLeftPixelOfEachBlock)
{
    // 8 x 4 RGBA with a padded stride of 9 pixels.
    auto frame = MakeFrame({8, 4, 4, 36}, 144);
    // Collected before the call, since Downscale rewrites the frame in place. Output pixel (1, 1)
    // should be source pixel (2, 2), at byte 80.
    std::vector<std::vector<uint8_t>> expected;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            expected.emplace_back(Pixel(*frame, 2 * x, 2 * y), Pixel(*frame, 2 * x, 2 * y) + 4);
    frame->Downscale(2);
    // The row padding is gone: the stride is 4 pixels of 4 bytes, and two such rows make 32 bytes.
    ASSERT_EQ(*frame->GetFormat(), (ImageFormat{16, 4, 4, 2}));
    EXPECT_EQ(frame->GetLength(), 32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(
                std::vector<uint8_t>(Pixel(*frame, x, y), Pixel(*frame, x, y) + 4), expected[y * 4 + x]);
}

TEST(Frame, DownscaleOfThreeBytePixels)
{
    auto frame = MakeFrame({4, 4, 3, 12}, 48);
    frame->Downscale(4);
    EXPECT_EQ(*frame->GetFormat(), (ImageFormat{3, 3, 1, 1}));
    EXPECT_EQ(Bytes(*frame), (std::vector<uint8_t>{0, 1, 2}));
}

TEST(Frame, DownscaleNeedsAFactorDividingBothSides)
{
    // 4 divides the width of 8 but not the height of 6, and one side failing is enough to refuse.
    for (const int32_t k : {0, 1, -2, 4}) {
        auto frame = MakeFrame({8, 6, 4, 32}, 192); // 6 rows: not divisible by 4
        frame->Downscale(k);
        EXPECT_EQ(frame->GetWidth(), 8) << k;
        EXPECT_EQ(frame->GetLength(), 192) << k;
    }
}

TEST(Frame, RgbToRgbaPacksRowsAndAddsOpaqueAlpha)
{
    // 2 x 2 RGB, each row padded by 2 bytes.
    const std::vector<uint8_t> rgb{1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
    // The two orders differ in whether bytes 0 and 2 of each pixel swap places. No 0xEE may show
    // up in either result, as that would be row padding read as colour.
    const struct {
        bool keepOrder;
        std::vector<uint8_t> rgba;
    } cases[] = {
        {true, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
        {false, {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}},
    };
    for (const auto& c : cases) {
        Frame frame;
        frame.SetData(rgb.data(), 16, true);
        frame.SetWidth(2);
        frame.SetHeight(2);
        frame.SetBytesPerPixel(3);
        frame.SetStride(8);
        // No refresh comes before this call, so it works from the fields, and it brings the format
        // up to date itself. The stride stays 8, first as 6 bytes plus padding and then as two
        // packed 4-byte pixels.
        frame.RgbToRgba(c.keepOrder);
        EXPECT_EQ(Bytes(frame), c.rgba) << c.keepOrder;
        EXPECT_EQ(*frame.GetFormat(), (ImageFormat{8, 4, 2, 2}));
    }
}

TEST(Frame, RgbToRgbaLeavesFourBytePixelsAlone)
{
    auto frame = MakeFrame({2, 2, 4, 8}, 16);
    frame->RgbToRgba(true);
    EXPECT_EQ(frame->GetLength(), 16);
    // Byte 3 is the first pixel's alpha; it keeps its 3 and isn't made opaque.
    EXPECT_EQ(frame->GetData()[3], 3);
}

TEST(Frame, SetAlphaTouchesOnlyThePixelsOfEachRow)
{
    // 1 x 2 RGBA with one padding pixel per row.
    auto frame = MakeFrame({1, 2, 4, 8}, 16);
    // Alpha bytes are 3 and 11; 7 and 15 lie in the padding pixels and keep their values.
    frame->SetAlpha(200);
    EXPECT_EQ(Bytes(*frame), (std::vector<uint8_t>{0, 1, 2, 200, 4, 5, 6, 7, 8, 9, 10, 200, 12, 13, 14, 15}));

    auto rgb = MakeFrame({2, 1, 3, 6}, 6);
    rgb->SetAlpha(200);
    EXPECT_EQ(Bytes(*rgb), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
}

TEST(Frame, ReorderChannelsMovesEveryByteOfEveryPixel)
{
    // p[i] is the position that byte i of a pixel moves to, not the one it is fetched from. {3, 0,
    // 1, 2} sends byte 0 to the end and the others one forward, so 0, 1, 2, 3 becomes 1, 2, 3, 0.
    // A position that no byte is sent to keeps its old value, as position 1 does for {0, 0, 2, 3}.
    const struct {
        Geometry geometry;
        int32_t p[4];
        std::vector<uint8_t> result;
    } cases[] = {
        {{2, 1, 4, 8}, {2, 1, 0, 3}, {2, 1, 0, 3, 6, 5, 4, 7}}, // B, G, R, A to R, G, B, A
        {{2, 1, 4, 8}, {3, 0, 1, 2}, {1, 2, 3, 0, 5, 6, 7, 4}},
        {{2, 1, 4, 8}, {0, 0, 2, 3}, {1, 1, 2, 3, 5, 5, 6, 7}}, // the later byte wins position 0
        {{2, 1, 3, 6}, {2, 1, 0, 9}, {2, 1, 0, 5, 4, 3}}, // p3 means nothing for 3 bytes
        {{2, 1, 4, 8}, {0, 1, 2, 4}, {0, 1, 2, 3, 4, 5, 6, 7}}, // out of range: nothing
        {{2, 1, 3, 6}, {0, 1, 3, 0}, {0, 1, 2, 3, 4, 5}},
        {{2, 1, 4, 8}, {-1, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{4, 1, 2, 8}, {1, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7}}, // 2-byte pixels: nothing
    };
    for (const auto& c : cases) {
        auto frame = MakeFrame(c.geometry, static_cast<int32_t>(c.result.size()));
        frame->ReorderChannels(c.p[0], c.p[1], c.p[2], c.p[3]);
        EXPECT_EQ(Bytes(*frame), c.result) << c.p[0] << c.p[1] << c.p[2] << c.p[3];
    }
}

TEST(Frame, ReorderChannelsTwiceRestoresTheInput)
{
    auto frame = MakeFrame({3, 2, 4, 16}, 32);
    const std::vector<uint8_t> before = Bytes(*frame);
    frame->ReorderChannels(2, 1, 0, 3);
    // Without this, a call that did nothing would pass the test too.
    EXPECT_NE(Bytes(*frame), before);
    frame->ReorderChannels(2, 1, 0, 3);
    EXPECT_EQ(Bytes(*frame), before);
}
