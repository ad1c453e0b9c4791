#include "imaging/FrameRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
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
    Frame* frame = ring.AcquireFrame(&last, false);
    if (frame == nullptr)
        return 0;
    ring.ReleaseFrame(last - 1);
    return frame->GetWidth();
}

// Borrows the newest frame, expects its tag and the write count seen, and gives it back.
void ExpectNewest(FrameRing& ring, int32_t* last, bool onlyNew, int32_t tag, int32_t count)
{
    Frame* frame = ring.AcquireFrame(last, onlyNew);
    ASSERT_NE(frame, nullptr) << tag;
    EXPECT_EQ(frame->GetWidth(), tag);
    EXPECT_EQ(*last, count);
    ring.ReleaseFrame(*last - 1);
}

} // namespace

TEST(FrameRing, NewOrClearedRingLendsNothing)
{
    FrameRing ring;
    int32_t last = 0;
    EXPECT_EQ(ring.AcquireFrame(&last, false), nullptr);
    ring.PushFrame(Tagged(1));
    ring.Clear();
    EXPECT_EQ(ring.AcquireFrame(&last, false), nullptr);
    EXPECT_EQ(last, 0);
    ring.PushFrame(Tagged(2));
    EXPECT_EQ(NewestTag(ring), 2);
}

TEST(FrameRing, LastIndexRecordsTheWriteCountSeen)
{
    FrameRing ring;
    ring.PushFrame(Tagged(1));
    int32_t last = 0;
    Frame* first = ring.AcquireFrame(&last, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetWidth(), 1);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(ring.AcquireFrame(&last, true), nullptr); // nothing new
    EXPECT_EQ(ring.AcquireFrame(&last, false), first); // a second reader of the same slot
    ring.ReleaseFrame(last - 1);
    ring.ReleaseFrame(last - 1);

    ring.PushFrame(Tagged(2));
    ExpectNewest(ring, &last, true, 2, 2);
}

TEST(FrameRing, DropsFrameWhenItsSlotIsBeingRead)
{
    FrameRing ring;
    ring.PushFrame(Tagged(1));
    int32_t held = 0;
    ASSERT_NE(ring.AcquireFrame(&held, false), nullptr);
    for (int32_t tag = 2; tag <= 11; ++tag)
        ring.PushFrame(Tagged(tag)); // push 11 maps to the held slot: dropped
    int32_t last = 0;
    ExpectNewest(ring, &last, false, 10, 10); // the count stayed at 10

    ring.ReleaseFrame(held - 1);
    ring.PushFrame(Tagged(12));
    EXPECT_EQ(NewestTag(ring), 12);
}

TEST(FrameRing, SlotStaysReadUntilEveryReaderGaveItBack)
{
    FrameRing ring;
    ring.PushFrame(Tagged(1));
    int32_t first = 0;
    int32_t second = 0;
    ASSERT_NE(ring.AcquireFrame(&first, false), nullptr);
    ASSERT_NE(ring.AcquireFrame(&second, false), nullptr);
    ring.ReleaseFrame(first - 1);
    for (int32_t tag = 2; tag <= 11; ++tag)
        ring.PushFrame(Tagged(tag)); // push 11 maps to the slot the second reader holds
    EXPECT_EQ(NewestTag(ring), 10);

    ring.ReleaseFrame(second - 1);
    ring.PushFrame(Tagged(12));
    EXPECT_EQ(NewestTag(ring), 12);
}

TEST(FrameRing, ReleaseOfNoFrameChangesNothing)
{
    FrameRing ring;
    ring.PushFrame(Tagged(1));
    ring.ReleaseFrame(-1);
    ring.ReleaseFrame(0); // slot 0 is idle: stays idle, not below
    ring.ReleaseFrame(0);
    int32_t held = 0;
    ASSERT_NE(ring.AcquireFrame(&held, false), nullptr);
    ring.ReleaseFrame(held - 1);
    // One release ended the one read: the slot takes a new frame again.
    for (int32_t tag = 2; tag <= 11; ++tag)
        ring.PushFrame(Tagged(tag));
    EXPECT_EQ(NewestTag(ring), 11);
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
            Frame* frame = ring.AcquireFrame(&last, true);
            if (frame == nullptr) {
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
            ring.ReleaseFrame(last - 1);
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
