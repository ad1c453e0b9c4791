/*
 * Checks how a raw frame travels as a message: width, height and bytes per pixel as 32-bit fields,
 * then the rows. The stride is not sent: Parse derives it from the length of the rows and the
 * height, and leaves the rows in the caller's bytes. ToRgbaFrame then makes tight RGBA rows,
 * either by a copy or by taking over the request's buffer, which goes back to its pool only once
 * the frame is gone. The last test covers the limit on a frame's pixels and its warning.
 */
#include "scene/RawFrameMessage.h"

#include "core/GlobalSettings.h"
#include "imaging/FrameRing.h"
#include "tests/support/LogTail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The fields are written unchecked and `rest` is independent of them, so a test can build headers
// that contradict the bytes behind them.
std::vector<uint8_t> Message(int32_t width, int32_t height, int32_t bytesPerPixel, size_t rest)
{
    std::vector<uint8_t> message(RawFrameMessage::kHeaderSize + rest, 0);
    std::memcpy(message.data(), &width, 4);
    std::memcpy(message.data() + 4, &height, 4);
    std::memcpy(message.data() + 8, &bytesPerPixel, 4);
    return message;
}

struct ParseCase {
    const char* name;
    int32_t width;
    int32_t height;
    int32_t bytesPerPixel;
    size_t rest;
    // What Parse should derive as rest / height: 360 * 2600 bytes over 360 rows give 2600, which
    // is enough for 640 * 4 = 2560.
    int32_t stride; // 0: dropped
};

TEST(RawFrameMessage, AcceptsOnlyWholeRowsThatHoldTheirPixels)
{
    // For 8 and 1 bytes per pixel and for the side of 16385 the rest is exactly the tight size, so
    // only the field itself can get the message dropped. In "rest not whole rows", 25 bytes do not
    // divide by 3 rows.
    const ParseCase cases[] = {
        {"tight rows", 640, 360, 4, 360 * 2560, 2560},
        {"rows one byte short", 640, 360, 4, 360 * 2559, 0},
        {"padded rows", 640, 360, 4, 360 * 2600, 2600},
        {"rest not whole rows", 2, 3, 4, 3 * 8 + 1, 0},
        {"rgb", 5, 2, 3, 2 * 15, 15},
        {"header only", 1, 1, 4, 0, 0},
        {"zero height", 4, 0, 4, 16, 0},
        {"negative width", -4, 1, 4, 16, 0},
        {"zero width", 0, 1, 4, 16, 0},
        {"side beyond the bound", 16385, 1, 4, 16385 * 4, 0},
        {"eight bytes per pixel", 2, 1, 8, 16, 0},
        {"one byte per pixel", 16, 1, 1, 16, 0},
        {"negative bytes per pixel", 2, 1, -4, 16, 0},
    };
    for (const ParseCase& c : cases) {
        const std::vector<uint8_t> bytes = Message(c.width, c.height, c.bytesPerPixel, c.rest);
        const auto message = RawFrameMessage::Parse(bytes.data(), bytes.size());
        if (c.stride == 0) {
            EXPECT_FALSE(message) << c.name;
            continue;
        }
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(message->stride, c.stride) << c.name;
        // The rows point into `bytes` and are no copy, so the bytes must outlive the message.
        EXPECT_EQ(message->rows, bytes.data() + RawFrameMessage::kHeaderSize) << c.name;
    }
}

TEST(RawFrameMessage, BuildKeepsTheFramesStrideAndParseGivesItBack)
{
    Frame frame;
    // Two rows of 12 bytes: 8 of pixels and 4 of padding each.
    frame.Allocate(2 * 12);
    for (int i = 0; i < 24; ++i)
        frame.GetData()[i] = static_cast<uint8_t>(i);
    frame.SetWidth(2);
    frame.SetHeight(2);
    frame.SetBytesPerPixel(4);
    frame.SetStride(12);
    const std::vector<uint8_t> bytes = RawFrameMessage::Build(frame);
    ASSERT_EQ(bytes.size(), RawFrameMessage::kHeaderSize + 24);

    const auto message = RawFrameMessage::Parse(bytes.data(), bytes.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->width, 2);
    EXPECT_EQ(message->height, 2);
    EXPECT_EQ(message->stride, 12);
    const auto rgba = message->ToRgbaFrame();
    EXPECT_EQ(rgba->GetStride(), 8);
    // The second row starts at source byte 12 but at byte 8 of the tight frame; the padding bytes
    // 8 to 11 are left out.
    const uint8_t secondRow[] = {12, 13, 14, 15, 16, 17, 18, 19};
    EXPECT_EQ(std::memcmp(rgba->GetData() + 8, secondRow, 8), 0);
}

TEST(RawFrameMessage, RgbIsWidenedWithOpaqueAlphaInTheSameOrder)
{
    std::vector<uint8_t> bytes = Message(2, 1, 3, 8); // one padding byte and a half
    // One row of 7 bytes is left: 2 * 3 of pixels and one of padding, the 99 below, which must not
    // reach the frame.
    bytes.resize(RawFrameMessage::kHeaderSize + 7);
    const uint8_t pixels[] = {10, 20, 30, 40, 50, 60, 99};
    std::memcpy(bytes.data() + RawFrameMessage::kHeaderSize, pixels, sizeof pixels);
    const auto message = RawFrameMessage::Parse(bytes.data(), bytes.size());
    ASSERT_TRUE(message);
    const auto rgba = message->ToRgbaFrame();
    const uint8_t expected[] = {10, 20, 30, 255, 40, 50, 60, 255};
    ASSERT_EQ(rgba->GetLength(), 8);
    EXPECT_EQ(std::memcmp(rgba->GetData(), expected, 8), 0);
    EXPECT_EQ(rgba->GetBytesPerPixel(), 4);
}

// A message handed over whole gives the frame of the copying path; only tight
// RGBA rows are taken over where they lie, and their buffer is recycled.
TEST(RawFrameMessage, AMessageHandedOverGivesTheSameFrameAndKeepsOnlyTightRgbaRows)
{
    struct Case {
        const char* name;
        int32_t width;
        int32_t height;
        int32_t bytesPerPixel;
        size_t rest;
        bool kept;
    };
    const Case cases[] = {
        {"tight rgba", 3, 2, 4, 2 * 12, true},
        {"padded rgba", 3, 2, 4, 2 * 16, false},
        {"rgb", 3, 2, 3, 2 * 9, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = Message(c.width, c.height, c.bytesPerPixel, c.rest);
        // Each byte follows from its position, so a row copied from the wrong offset shows up in
        // the comparison.
        for (size_t i = RawFrameMessage::kHeaderSize; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i);
        const auto pool = RequestBufferPool::Make(bytes.size());
        RequestBufferPool::Buffer owned = pool->New(bytes.size());
        std::memcpy(owned.get(), bytes.data(), bytes.size());
        // Kept as a number because the buffer may be gone by the time it is compared, when its
        // rows were copied.
        const auto ownedRows = reinterpret_cast<uintptr_t>(owned.get() + RawFrameMessage::kHeaderSize);
        const auto message = RawFrameMessage::Parse(owned.get(), bytes.size());
        ASSERT_TRUE(message) << c.name;
        // The copy has to come first: the message's rows lie in `owned`, which the next call gives
        // away.
        const auto copied = message->ToRgbaFrame();
        auto taken = message->ToRgbaFrame(std::move(owned));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(taken->GetData()) == ownedRows, c.kept) << c.name;
        EXPECT_EQ(*taken->GetFormat(), *copied->GetFormat()) << c.name;
        ASSERT_EQ(taken->GetLength(), copied->GetLength()) << c.name;
        EXPECT_EQ(
            std::memcmp(taken->GetData(), copied->GetData(), static_cast<size_t>(copied->GetLength())), 0)
            << c.name;
        EXPECT_EQ(taken->IsCompressed(), 0) << c.name;
        // Pixels taken over go back to the port's pool with their frame, not before.
        EXPECT_EQ(pool->KeptBytes(), 0u) << c.name;
        // The whole buffer goes back, header included, so the pool then keeps bytes.size() and not
        // just the 24 bytes of pixels.
        taken.reset();
        EXPECT_EQ(pool->KeptBytes(), c.kept ? bytes.size() : 0u) << c.name;
    }
}

// A buffer a frame took over is lent to a request again only once nothing
// holds the frame: not its ring, and no reader, also through the pushes of
// a whole turn of the ring that would replace it.
TEST(RawFrameMessage, ATakenOverBufferIsLentAgainOnlyOnceTheFrameAndEveryLoanOfItAreGone)
{
    std::vector<uint8_t> bytes = Message(4, 2, 4, 2 * 16);
    for (size_t i = RawFrameMessage::kHeaderSize; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> sent(bytes.begin() + RawFrameMessage::kHeaderSize, bytes.end());
    const auto pool = RequestBufferPool::Make(bytes.size());
    RequestBufferPool::Buffer received = pool->New(bytes.size());
    std::memcpy(received.get(), bytes.data(), bytes.size());
    // Stays valid after `received` is moved from, since the frame takes over the same block; the
    // checks below compare addresses with it.
    const uint8_t* const start = received.get();
    std::unique_ptr<Frame> frame
        = RawFrameMessage::Parse(start, bytes.size())->ToRgbaFrame(std::move(received));
    ASSERT_EQ(frame->GetData(), start + RawFrameMessage::kHeaderSize);
    // A buffer that the pool did lend here would be let go at the end of the expression, so asking
    // does not hold on to it.
    const auto lentAgain = [&] { return pool->Reuse(bytes.size()) != nullptr; };
    // The same address alone would not do: a buffer lent to someone else could have been
    // overwritten in place.
    const auto intact = [&](const FrameLoan& loan) {
        return loan && loan->GetData() == start + RawFrameMessage::kHeaderSize
            && std::equal(sent.begin(), sent.end(), loan->GetData());
    };
    // One push for each slot, so the turn also comes to the slot of the frame under test.
    const auto turn = [](FrameRing& ring) {
        for (int32_t i = 0; i < FrameRing::kSlotCount; ++i)
            ring.PushFrame(Frame::Zeroed({16, 4, 4, 2}));
    };

    FrameRing ring;
    ASSERT_TRUE(ring.PushFrame(std::move(frame)));
    // No reader has the frame yet: the ring's own hold is enough to keep the buffer from the pool.
    EXPECT_FALSE(lentAgain());
    int32_t index = 0;
    FrameLoan first = ring.AcquireFrame(&index, false);
    FrameLoan second = ring.AcquireFrame(&index, false);
    // The first turn runs with both loans out, the second with only `second`, so a single
    // remaining loan must protect the pixels as well as two do.
    for (FrameLoan* reader : {&first, &second}) {
        turn(ring);
        EXPECT_FALSE(lentAgain());
        EXPECT_TRUE(intact(*reader));
        reader->Release();
    }
    // The next push into its slot lets the frame go, and its buffer with it.
    ring.PushFrame(Frame::Zeroed({16, 4, 4, 2}));
    // The same address shows that this is the very buffer the frame had, not a fresh block of that
    // size.
    RequestBufferPool::Buffer next = pool->Reuse(bytes.size());
    EXPECT_EQ(next.get(), start);
}

TEST(RawFrameMessage, BuildRefusesAFrameWhoseRowsDoNotFitItsData)
{
    Frame frame;
    // Room for one row of 8 bytes, while two rows of that stride need 16: Build must give an empty
    // message instead of reading past the data.
    frame.Allocate(8);
    frame.SetWidth(2);
    frame.SetHeight(2);
    frame.SetBytesPerPixel(4);
    frame.SetStride(8);
    EXPECT_TRUE(RawFrameMessage::Build(frame).empty());
}

TEST(RawFrameMessage, ReplyIsSuccessWithItsZero)
{
    // The reply is 8 bytes: the seven letters and the terminating zero, which counts as part of
    // it.
    const std::vector<uint8_t> expected = {'s', 'u', 'c', 'c', 'e', 's', 's', 0};
    EXPECT_EQ(RawFrameMessage::SuccessReply(), expected);
}

} // namespace

TEST(RawFrameMessage, FramesPastThePixelBoundAreDroppedWithOneWarning)
{
    // The limit is on the product, not on a side: 4096 * 4096 and 16384 * 1024 are both 16777216
    // and fit, while 4097 * 4096 = 16781312 is too many although both sides are far below 16384.
    const struct {
        int32_t width, height;
        bool fits;
    } cases[] = {{4096, 4096, true}, {16384, 1024, true}, {4097, 4096, false}, {16384, 1025, false}};
    GlobalSettings::SetLogLevel(kLogWarning, false);
    qvxtest::LogTail log;
    // Takes out what was logged before, so that the first case sees only its own warnings.
    log.NewTexts();
    for (const auto& c : cases) {
        // Filled in by hand with no pixels behind it: the verdict comes from the size fields, so
        // no large buffer is needed.
        RawFrameMessage message;
        message.width = c.width;
        message.height = c.height;
        message.bytesPerPixel = 3;
        message.stride = c.width * 3;
        EXPECT_EQ(message.FitsFrameBound("Receiver"), c.fits) << c.width << " x " << c.height;
        const std::vector<std::string> warned = log.NewTexts();
        if (c.fits) {
            EXPECT_TRUE(warned.empty()) << c.width << " x " << c.height;
        } else {
            EXPECT_EQ(warned,
                std::vector<std::string>{"Receiver: frame of " + std::to_string(c.width) + " x "
                    + std::to_string(c.height) + " dropped: more than 4096 x 4096 pixels"});
        }
    }
}
