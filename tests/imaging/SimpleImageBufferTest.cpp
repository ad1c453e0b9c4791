/*
 * Checks the locking rules of one image buffer: many readers or one writer, counted by the buffer
 * and ended through Unlock, whose code tells the outcome. A lock that conflicts is refused with a
 * null pointer instead of blocking, so each test can run on a single thread. The tests share only
 * the format below; each builds its own buffer.
 */
#include "imaging/SimpleImageBuffer.h"

#include <gtest/gtest.h>

using KETA::ImageFormat;
using KETA::SimpleImageBuffer;

namespace {
// Stride, bytes per pixel, width and height: 4 rows of 16 bytes make the 64 bytes that the
// zero-fill test reads.
const ImageFormat k4x4{16, 4, 4, 4};
}

TEST(SimpleImageBuffer, StartsZeroFilledAndNeedingClear)
{
    SimpleImageBuffer buffer(k4x4, false);
    EXPECT_TRUE(buffer.NeedsClear());
    const uint8_t* data = buffer.LockRead(k4x4);
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(data[i], 0);
    EXPECT_EQ(buffer.Unlock(data), 0);
}

TEST(SimpleImageBuffer, LargePixelsStartOnAPage)
{
    const ImageFormat hd{1280 * 4, 4, 1280, 720};
    SimpleImageBuffer buffer(hd, false);
    const uint8_t* data = buffer.LockRead(hd);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 4096, 0u);
    EXPECT_EQ(buffer.Unlock(data), 0);
}

TEST(SimpleImageBuffer, WriteWaitsForEveryReader)
{
    SimpleImageBuffer buffer(k4x4, false);
    const uint8_t* a = buffer.LockRead(k4x4);
    const uint8_t* b = buffer.LockRead(k4x4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(buffer.LockWrite(k4x4), nullptr);
    EXPECT_EQ(buffer.Unlock(a), 0);
    // One of the two readers is still counted, so the writer is refused until the second Unlock.
    EXPECT_EQ(buffer.LockWrite(k4x4), nullptr);
    EXPECT_EQ(buffer.Unlock(b), 0);
    uint8_t* w = buffer.LockWrite(ImageFormat{}); // the format is not compared
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(buffer.LockRead(k4x4), nullptr);
    EXPECT_EQ(buffer.LockWrite(k4x4), nullptr);
    EXPECT_EQ(buffer.Unlock(w), 0);
}

TEST(SimpleImageBuffer, UnlockCodes)
{
    SimpleImageBuffer buffer(k4x4, false);
    // Nothing is locked yet, so a pointer that is not null gives 255.
    EXPECT_EQ(buffer.Unlock(reinterpret_cast<const uint8_t*>(&buffer)), 255);
    uint8_t* w = buffer.LockWrite(k4x4);
    EXPECT_EQ(buffer.Unlock(nullptr), 254); // even while locked
    EXPECT_EQ(buffer.Unlock(w), 0);
}

TEST(SimpleImageBuffer, ReadNeedsTheExactFormat)
{
    SimpleImageBuffer buffer(k4x4, true);
    EXPECT_TRUE(buffer.IsStatic());
    EXPECT_EQ(buffer.LockRead(ImageFormat{16, 4, 4, 3}), nullptr);
    // Width and height match here, but a stride of 20 instead of 16 is enough to refuse.
    EXPECT_EQ(buffer.LockRead(ImageFormat{20, 4, 4, 4}), nullptr);
    EXPECT_EQ(*buffer.GetFormat(), k4x4);
}

TEST(SimpleImageBuffer, EmptyBufferHasNoDataButCountsReaders)
{
    const ImageFormat empty{16, 4, 0, 4};
    SimpleImageBuffer buffer(empty, false);
    EXPECT_EQ(buffer.LockRead(empty), nullptr);
    // The reader was counted: ending it succeeds once, then nothing is locked.
    const auto* any = reinterpret_cast<const uint8_t*>(&buffer);
    EXPECT_EQ(buffer.Unlock(any), 0);
    EXPECT_EQ(buffer.Unlock(any), 255);
}
