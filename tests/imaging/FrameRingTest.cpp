#include "imaging/FrameRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kLastCount = std::numeric_limits<int32_t>::max();

// A frame whose width carries a tag, so a test can tell frames apart.
std::unique_ptr<Frame> Tagged(int32_t tag)
{
    auto frame = std::make_unique<Frame>();
    frame->SetWidth(tag);
    return frame;
}

// The tag of the newest frame (0 for none); the frame is given back at once.
int32_t NewestTag(FrameRing& ring)
{
    int32_t last = 0;
    const FrameLoan frame = ring.AcquireFrame(&last, false);
    return frame ? frame->GetWidth() : 0;
}

// A tagged frame of `bytes` bytes.
std::unique_ptr<Frame> Sized(int32_t tag, int32_t bytes)
{
    auto frame = Tagged(tag);
    frame->Allocate(bytes);
    return frame;
}

// Borrows the newest frame, expects its tag and the write count seen, and gives it back.
void ExpectNewest(FrameRing& ring, int32_t* last, bool onlyNew, int32_t tag, int32_t count)
{
    const FrameLoan frame = ring.AcquireFrame(last, onlyNew);
    ASSERT_TRUE(frame) << tag;
    EXPECT_EQ(frame->GetWidth(), tag);
    EXPECT_EQ(*last, count);
    EXPECT_EQ(frame.Index(), count - 1);
}

} // namespace

TEST(FrameRing, NewOrClearedRingLendsNothing)
{
    FrameRing ring;
    int32_t last = 0;
    EXPECT_FALSE(ring.AcquireFrame(&last, false));
    ring.PushFrame(Tagged(1));
    ring.Clear();
    EXPECT_FALSE(ring.AcquireFrame(&last, false));
    EXPECT_EQ(last, 0);
    ring.PushFrame(Tagged(2));
    EXPECT_EQ(NewestTag(ring), 2);
}

TEST(FrameRing, LastIndexRecordsTheWriteCountSeen)
{
    FrameRing ring;
    ring.PushFrame(Tagged(1));
    int32_t last = 0;
    {
        const FrameLoan first = ring.AcquireFrame(&last, true);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->GetWidth(), 1);
        EXPECT_EQ(last, 1);
        EXPECT_FALSE(ring.AcquireFrame(&last, true)); // nothing new
        const FrameLoan second = ring.AcquireFrame(&last, false); // a second reader of the same slot
        EXPECT_EQ(second.Get(), first.Get());
    }

    ring.PushFrame(Tagged(2));
    ExpectNewest(ring, &last, true, 2, 2);
}

TEST(FrameRing, DropsFrameWhenItsSlotIsBeingRead)
{
    FrameRing ring;
    ring.PushFrame(Tagged(1));
    int32_t last = 0;
    FrameLoan held = ring.AcquireFrame(&last, false);
    ASSERT_TRUE(held);
    for (int32_t tag = 2; tag <= 11; ++tag)
        ring.PushFrame(Tagged(tag)); // push 11 maps to the held slot: dropped
    ExpectNewest(ring, &last, false, 10, 10); // the count stayed at 10

    held.Release();
    ring.PushFrame(Tagged(12));
    EXPECT_EQ(NewestTag(ring), 12);
}

TEST(FrameRing, SlotStaysReadUntilEveryReaderGaveItBack)
{
    FrameRing ring;
    ring.PushFrame(Tagged(1));
    int32_t last = 0;
    FrameLoan first = ring.AcquireFrame(&last, false);
    FrameLoan second = ring.AcquireFrame(&last, false);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    first.Release();
    for (int32_t tag = 2; tag <= 11; ++tag)
        ring.PushFrame(Tagged(tag)); // push 11 maps to the slot the second reader holds
    EXPECT_EQ(NewestTag(ring), 10);

    second.Release();
    ring.PushFrame(Tagged(12));
    EXPECT_EQ(NewestTag(ring), 12);
}

TEST(FrameRing, ALoanGivesItsFrameBackOnceWhereverItGoes)
{
    FrameRing ring;
    ring.PushFrame(Tagged(1));
    FrameLoan none;
    none.Release(); // nothing lent: nothing given back
    int32_t last = 0;
    FrameLoan first = ring.AcquireFrame(&last, false);
    FrameLoan second = ring.AcquireFrame(&last, false);
    first.Release();
    first.Release(); // given back already
    EXPECT_FALSE(first);
    EXPECT_EQ(first.Index(), -1);
    // The read moves with the loan: the moved-from one gives nothing back.
    FrameLoan moved = std::move(second);
    second = FrameLoan();
    ASSERT_TRUE(moved);
    for (int32_t tag = 2; tag <= 11; ++tag)
        ring.PushFrame(Tagged(tag)); // push 11 maps to the slot still read
    EXPECT_EQ(NewestTag(ring), 10);

    moved = FrameLoan(); // assigning over a loan gives its frame back
    ring.PushFrame(Tagged(12));
    EXPECT_EQ(NewestTag(ring), 12);
}

// Building a saved file from a lent frame may run out of memory: the unwind
// must give the frame back, or its slot would be skipped for good.
TEST(FrameRing, ALoanHeldWhenAThrowLeavesGivesItsFrameBack)
{
    FrameRing ring;
    ring.PushFrame(Tagged(1));
    try {
        int32_t last = 0;
        const FrameLoan frame = ring.AcquireFrame(&last, false);
        ASSERT_TRUE(frame);
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {}
    for (int32_t tag = 2; tag <= 11; ++tag)
        ring.PushFrame(Tagged(tag));
    EXPECT_EQ(NewestTag(ring), 11);
}

TEST(FrameRingSlot, RemovingAReaderOfAnIdleSlotLeavesItIdle)
{
    FrameRingSlot slot;
    EXPECT_FALSE(slot.AddReader()); // empty
    ASSERT_TRUE(slot.BeginWrite());
    slot.EndWrite();
    slot.RemoveReader(); // idle: stays idle, not below
    slot.RemoveReader();
    ASSERT_TRUE(slot.AddReader());
    EXPECT_FALSE(slot.BeginWrite()); // one reader
    slot.RemoveReader();
    EXPECT_TRUE(slot.BeginWrite()); // and no more
}

TEST(FrameRing, KeepsTheNewestOfMoreFramesThanSlots)
{
    FrameRing ring;
    for (int32_t tag = 1; tag <= 12; ++tag)
        ring.PushFrame(Tagged(tag));
    int32_t last = 0;
    ExpectNewest(ring, &last, false, 12, 12);
}

TEST(FrameRing, WriteCountWrapsWithoutGoingNegative)
{
    const struct {
        int32_t count, next;
    } steps[] = {{0, 1}, {9, 10}, {kLastCount - 1, kLastCount}, {kLastCount, 8}};
    for (const auto& step : steps)
        EXPECT_EQ(FrameRing::NextWriteCount(step.count), step.next) << step.count;

    FrameRing ring(kLastCount - 1);
    ring.PushFrame(Tagged(1)); // slot 6, count kLastCount
    int32_t last = kLastCount - 1;
    ExpectNewest(ring, &last, true, 1, kLastCount);
    ring.PushFrame(Tagged(2)); // slot 7, then the count wraps; it stays the newest
    ExpectNewest(ring, &last, true, 2, 8);
    ring.PushFrame(Tagged(3)); // slot 8
    ExpectNewest(ring, &last, true, 3, 9);
}

// One writer, three readers that hold each frame a while: a frame lent to a
// reader is never changed or freed under it, and the writer never waits.
TEST(FrameRing, FrameBeingReadIsNeverOverwritten)
{
    constexpr int32_t kPushes = 20000;
    constexpr int32_t kBytes = 256;
    FrameRing ring;
    std::atomic<bool> writing{true};
    std::atomic<int32_t> failures{0};
    std::atomic<int32_t> reads{0};

    auto reader = [&] {
        int32_t last = 0;
        while (writing.load()) {
            const FrameLoan frame = ring.AcquireFrame(&last, true);
            if (!frame) {
                std::this_thread::yield();
                continue;
            }
            const uint8_t fill = static_cast<uint8_t>(frame->GetWidth());
            for (int pass = 0; pass < 3; ++pass) {
                for (int32_t i = 0; i < kBytes; ++i) {
                    if (frame->GetData()[i] != fill)
                        failures.fetch_add(1);
                }
                std::this_thread::yield();
            }
            reads.fetch_add(1);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(reader);

    // Keeps writing until the readers have read a fair share, however the threads start.
    for (int32_t tag = 1; tag <= kPushes || reads.load() < 100; ++tag) {
        auto frame = Tagged(tag);
        frame->Allocate(kBytes);
        std::memset(frame->GetData(), static_cast<uint8_t>(tag), kBytes);
        ring.PushFrame(std::move(frame));
        if (tag % 64 == 0)
            std::this_thread::yield();
    }
    writing.store(false);
    for (std::thread& t : readers)
        t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(NewestTag(ring), 0);
}

// Frames of 40 bytes in a ring of 100: each push frees the idle frames older
// than the newest that it needs room for, so every frame is stored and the
// ring never holds more than its budget.
TEST(FrameRing, FreesIdleOlderFramesToStayWithinItsBudget)
{
    FrameRing ring(0, 100);
    for (int32_t tag = 1; tag <= 12; ++tag) {
        EXPECT_TRUE(ring.PushFrame(Sized(tag, 40))) << tag;
        EXPECT_EQ(NewestTag(ring), tag);
        EXPECT_LE(ring.StoredBytes(), 100) << tag;
    }
    EXPECT_EQ(ring.StoredBytes(), 80); // the newest and the one before it

    // Small frames need no room made: the ring keeps ten of them as ever.
    FrameRing roomy(0, 100);
    for (int32_t tag = 1; tag <= 12; ++tag)
        ASSERT_TRUE(roomy.PushFrame(Sized(tag, 10)));
    EXPECT_EQ(roomy.StoredBytes(), 100);

    // Nor does a source at the largest stream size within the real budget.
    constexpr int32_t kStreamFrame = 1920 * 1080 * 4;
    FrameRing streamed;
    for (int32_t tag = 1; tag <= 12; ++tag)
        ASSERT_TRUE(streamed.PushFrame(Sized(tag, kStreamFrame)));
    EXPECT_EQ(streamed.StoredBytes(), int64_t{FrameRing::kSlotCount} * kStreamFrame);
}

TEST(FrameRing, FrameThatTheFramesBeingReadLeaveNoRoomForIsDropped)
{
    FrameRing ring(0, 100);
    int32_t last = 0;
    ring.PushFrame(Sized(1, 40));
    FrameLoan first = ring.AcquireFrame(&last, false);
    ring.PushFrame(Sized(2, 40));
    const FrameLoan second = ring.AcquireFrame(&last, false);
    // 1 and 2 are read, 2 is the newest: nothing can go for a third.
    EXPECT_FALSE(ring.PushFrame(Sized(3, 40)));
    EXPECT_EQ(NewestTag(ring), 2);
    EXPECT_LE(ring.StoredBytes(), 100);
    first.Release();
    EXPECT_TRUE(ring.PushFrame(Sized(3, 40)));
    EXPECT_EQ(NewestTag(ring), 3);

    // One larger than the whole budget never fits, and costs the ring nothing.
    EXPECT_FALSE(ring.PushFrame(Sized(4, 101)));
    EXPECT_EQ(NewestTag(ring), 3);
}
