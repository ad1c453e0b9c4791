// The commands answered off the command thread, as the APICommandManager posts them.
#include "command/DeferredCommands.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using qvxapi::APICommand;

// A peer's connection awaiting its answer may be taken for a newcomer while
// its command still waits: a peer that kept sending more grew the queue
// without end, each command in it a helper's start. Past its bound a command
// is left with its poster, which answers it at once; once the others ran
// there is room again.
TEST(DeferredCommandsTest, AtMostItsBoundWaitWhileOneRuns)
{
    std::mutex held;
    std::unique_lock<std::mutex> holding(held);
    std::atomic<bool> started{false};
    std::atomic<size_t> ran{0};
    DeferredCommands commands([&](DeferredCommands::Deferred&) {
        started = true;
        const std::lock_guard<std::mutex> running(held);
        ++ran;
    });
    ASSERT_TRUE(commands.Post({}));
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return bool(started); }));
    for (size_t i = 0; i < DeferredCommands::kMaxWaiting; ++i)
        EXPECT_TRUE(commands.Post({})) << i;
    DeferredCommands::Deferred refused;
    refused.command.set_command_type(APICommand::CAMERA_OPEN_SESSION);
    EXPECT_FALSE(commands.Post(std::move(refused)));
    EXPECT_EQ(refused.command.command_type(), APICommand::CAMERA_OPEN_SESSION);
    holding.unlock();
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return ran == 1 + DeferredCommands::kMaxWaiting; }));
    EXPECT_TRUE(commands.Post(std::move(refused)));
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return ran == 2 + DeferredCommands::kMaxWaiting; }));
}
