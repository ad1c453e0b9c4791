/*
 * Checks that the process-wide worker pool runs each job index once, returns only when the whole
 * batch has ended, and passes a job's exception to the caller. Jobs record what they did in
 * atomics or under a mutex, and the assertions read the results after Run has returned or the
 * calling threads are joined. The later tests cover calls to Run from inside a job and the Alone
 * guard, which keeps a thread's jobs on that thread.
 */
#include "imaging/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace KETA;

namespace {

class WorkerPoolTest : public testing::Test {
protected:
    // The pool outlives each test, so its size goes back to the default here, even after a failed
    // assertion.
    void TearDown() override { WorkerPool::Get().SetThreadCount(0); }
};

} // namespace

TEST_F(WorkerPoolTest, RunsEveryJobOnceForSeveralCallersAtOnce)
{
    for (size_t workers : {1u, 4u}) {
        WorkerPool::Get().SetThreadCount(workers);
        EXPECT_EQ(WorkerPool::Get().ThreadCount(), workers);
        // Four scenes rendering at once share the pool.
        std::vector<std::vector<std::atomic<int>>> counts(4);
        // Atomics cannot be copied, so each inner vector is built at full size and moved in.
        for (auto& c : counts)
            c = std::vector<std::atomic<int>>(100);
        std::vector<std::jthread> callers;
        for (size_t caller = 0; caller < counts.size(); ++caller) {
            callers.emplace_back([&counts, caller] {
                for (int round = 0; round < 20; ++round)
                    WorkerPool::Get().Run(counts[caller].size(), [&](size_t job) { ++counts[caller][job]; });
            });
        }
        // Destroying the jthreads joins them, so all 20 rounds have ended before the counts are
        // read.
        callers.clear();
        for (const auto& c : counts) {
            for (const std::atomic<int>& n : c)
                ASSERT_EQ(n.load(), 20) << workers << " workers";
        }
    }
}

TEST_F(WorkerPoolTest, AJobsErrorReachesTheCallerAfterEveryJobEnded)
{
    WorkerPool::Get().SetThreadCount(3);
    std::atomic<int> ended{0};
    EXPECT_THROW(WorkerPool::Get().Run(50,
                     [&ended](size_t job) {
                         // Counted before the throw, so job 7 is included in the 50.
                         ++ended;
                         if (job == 7)
                             throw std::runtime_error("job 7");
                     }),
        std::runtime_error);
    EXPECT_EQ(ended.load(), 50);
}

TEST_F(WorkerPoolTest, SizeFollowsTheSettingAndDefaultsToTheCoresAllowed)
{
    WorkerPool::Get().SetThreadCount(2);
    EXPECT_EQ(WorkerPool::Get().ThreadCount(), 2u);
    WorkerPool::Get().SetThreadCount(0);
    EXPECT_EQ(WorkerPool::Get().ThreadCount(), WorkerPool::AffinityCores());
    EXPECT_GE(WorkerPool::AffinityCores(), 1u);
}

TEST_F(WorkerPoolTest, AJobMayRunJobsOfItsOwn)
{
    // Every thread busy with an outer job that waits for inner ones: each
    // caller works on its own jobs, so none waits for a free worker.
    for (size_t workers : {2u, 4u}) {
        WorkerPool::Get().SetThreadCount(workers);
        std::vector<std::atomic<int>> counts(16 * 16);
        WorkerPool::Get().Run(16, [&counts](size_t outer) {
            // Each outer job owns 16 slots: outer 3, inner 5 counts in slot 53.
            WorkerPool::Get().Run(16, [&counts, outer](size_t inner) { ++counts[outer * 16 + inner]; });
        });
        for (const std::atomic<int>& n : counts)
            ASSERT_EQ(n.load(), 1) << workers << " workers";
    }
}

TEST_F(WorkerPoolTest, WhileAnAloneLivesOnAThreadItsJobsRunThereAndNowhereElse)
{
    WorkerPool::Get().SetThreadCount(4);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    const auto note = [&] {
        std::scoped_lock lock(mutex);
        seen.insert(std::this_thread::get_id());
        return seen.size();
    };
    // Job 0 holds its thread until a job has run on another (or `bound`
    // passed), so that a pool that helps is seen to.
    const auto run = [&](std::chrono::milliseconds bound) {
        seen.clear();
        WorkerPool::Get().Run(16, [&](size_t job) {
            note();
            const auto deadline = std::chrono::steady_clock::now() + bound;
            // The set holds a thread once, so a size of 2 means a second thread has run a job;
            // without one the loop ends at the deadline.
            while (job == 0 && note() < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        });
        return seen;
    };
    {
        const WorkerPool::Alone alone;
        {
            // The inner guard ends first and must leave the outer one in force.
            const WorkerPool::Alone nested;
        }
        EXPECT_EQ(run(std::chrono::milliseconds(50)), std::set{std::this_thread::get_id()});
        // Another thread is helped meanwhile.
        size_t otherThreads = 0;
        std::jthread([&] { otherThreads = run(std::chrono::seconds(2)).size(); }).join();
        EXPECT_GE(otherThreads, 2u);
    }
    EXPECT_GE(run(std::chrono::seconds(2)).size(), 2u);
}
