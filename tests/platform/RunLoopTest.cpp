/*
 * Drives RunLoop through posted work, Stop, timed slices and file descriptor sources. Post and
 * Stop are called from outside the loop as well as from work running in it, and an eventfd plays
 * the part of a source that becomes readable.
 */
#include "platform/RunLoop.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RunLoopTest, RunsPostedWorkInOrderOnItsOwnThread)
{
    RunLoop loop;
    std::vector<int> order;
    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        loop.Run();
    });
    // Some of these posts may come before the worker has entered Run; they must be kept until it
    // does. The last one stops the loop, which lets join return.
    for (int i = 0; i < 5; ++i)
        loop.Post([&order, &workerId, &loop, i] {
            EXPECT_EQ(std::this_thread::get_id(), workerId);
            order.push_back(i);
            if (i == 4)
                loop.Stop();
        });
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RunLoopTest, StopBeforeRunEndsTheRunAtOnce)
{
    RunLoop loop;
    loop.Stop();
    auto start = std::chrono::steady_clock::now();
    loop.Run();
    // The earlier Stop still holds after Run has returned, so this slice reports false without
    // waiting out its second.
    EXPECT_FALSE(loop.RunFor(1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// A slice whose time is gone before its first turn (a thread that got the
// processor late) still runs what was ready; and no slice ends early.
TEST(RunLoopTest, ASliceRunsWhatIsReadyAndNeverEndsEarly)
{
    RunLoop loop;
    bool ran = false;
    loop.Post([&] { ran = true; });
    EXPECT_TRUE(loop.RunFor(0ms));
    EXPECT_TRUE(ran);

    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        loop.RunFor(3ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 3ms);
    }
}

TEST(RunLoopTest, CallsSourceHandlerWhenReadableAndSlicesEnd)
{
    RunLoop loop;
    UniqueFd event(eventfd(0, EFD_NONBLOCK));
    int calls = 0;
    loop.AddSource(event.Get(), [&] {
        uint64_t count = 0;
        // Reading resets the counter, so the descriptor is no longer readable and the handler is
        // not called again.
        EXPECT_EQ(read(event.Get(), &count, sizeof(count)), 8);
        ++calls;
    });
    uint64_t one = 1;
    ASSERT_EQ(write(event.Get(), &one, sizeof(one)), 8);
    EXPECT_TRUE(loop.RunFor(30ms));
    EXPECT_EQ(calls, 1);
    // The next write makes the descriptor readable again, but without its source the count stays
    // at 1.
    loop.RemoveSource(event.Get());
    ASSERT_EQ(write(event.Get(), &one, sizeof(one)), 8);
    EXPECT_TRUE(loop.RunFor(20ms));
    EXPECT_EQ(calls, 1);
}

} // namespace
