/*
 * Drives KillSwitch through hooks that replace the process list, the shutdown request, the kill,
 * the clock and the sleep, so that minutes of watching pass in a moment. A test sets the process
 * list, arms the watchdog, lets fake time run and then compares the recorded times under the
 * mutex. The behaviour pinned down is that helpers must have been seen once, that their absence
 * leads to a shutdown request, and that the kill follows thirty seconds after they were last seen.
 * The last test uses the real kill in a child process.
 */
#include "core/KillSwitch.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono;
using Clock = Stopwatch::Clock;

namespace {

const std::string kRenderer = "Tavimo Velor Helper (Renderer)";

// The watchdog's world on a fake clock: every sleep moves the clock on by its
// length and takes only a moment of real time.
class World {
public:
    // The hooks capture this World, so it must outlive the watchdog; the tests declare it first
    // and it is destroyed last. Each hook locks the mutex because the watchdog calls it while the
    // test thread changes the same fields.
    KillSwitch::Hooks Hooks(bool managerPresent = true)
    {
        return {
            .listProcesses =
                [this] {
                    std::scoped_lock lock(mutex);
                    if (listingFails)
                        throw std::runtime_error("no process list");
                    return processes;
                },
            .requestShutdown =
                [this, managerPresent] {
                    std::scoped_lock lock(mutex);
                    // A request is recorded only when there is a manager to take it. The returned
                    // flag tells the watchdog whether anyone was asked, and its polling pace
                    // depends on that.
                    if (managerPresent)
                        requestTimes.push_back(now);
                    return managerPresent;
                },
            .kill =
                [this] {
                    std::scoped_lock lock(mutex);
                    killTimes.push_back(now);
                },
            .now =
                [this] {
                    std::scoped_lock lock(mutex);
                    return now;
                },
            .sleep =
                [this](int32_t ms) {
                    {
                        std::scoped_lock lock(mutex);
                        now += milliseconds(ms);
                    }
                    // Sleeps after the lock is released, so the test thread gets a chance to take
                    // the mutex between two polls.
                    std::this_thread::sleep_for(microseconds(200));
                },
        };
    }

    void SetProcesses(std::vector<std::string> names)
    {
        std::scoped_lock lock(mutex);
        processes = std::move(names);
        changed = now;
    }

    // Waits (in real time, bounded) until the fake clock has moved `span` on.
    void RunFor(milliseconds span)
    {
        // Now takes the mutex itself and std::mutex is not recursive, so a test must release its
        // own lock before it calls RunFor or Now.
        const Clock::time_point until = Now() + span;
        // Twenty real seconds bound the wait, so a watchdog that has stopped makes the test fail
        // instead of hang.
        const auto deadline = Clock::now() + seconds(20);
        while (Now() < until && Clock::now() < deadline)
            std::this_thread::sleep_for(microseconds(500));
        ASSERT_GE(Now(), until) << "the watchdog stopped running";
    }

    Clock::time_point Now()
    {
        std::scoped_lock lock(mutex);
        return now;
    }

    std::mutex mutex;
    Clock::time_point now = Clock::time_point{} + hours(1);
    Clock::time_point changed = now;
    std::vector<std::string> processes;
    bool listingFails = false;
    std::vector<Clock::time_point> requestTimes;
    std::vector<Clock::time_point> killTimes;
};

} // namespace

TEST(KillSwitch, UnarmedNeverActsWhateverProcessesDo)
{
    World world;
    KillSwitch watchdog(world.Hooks());
    world.SetProcesses({kRenderer});
    world.RunFor(seconds(5));
    world.SetProcesses({});
    world.RunFor(seconds(60));
    // The lock is declared after the watchdog and so is released before the watchdog is destroyed;
    // a hook waiting for the mutex can then go on.
    std::scoped_lock lock(world.mutex);
    EXPECT_TRUE(world.requestTimes.empty());
    EXPECT_TRUE(world.killTimes.empty());
}

TEST(KillSwitch, ArmedBeforeAnyHelperWaitsForHelpers)
{
    World world;
    // A name without the prefix's trailing blank is not a helper.
    world.SetProcesses({"Tavimo Velor Helper", "Tavimo Velor"});
    KillSwitch watchdog(world.Hooks());
    watchdog.SetArmed(true);
    world.RunFor(seconds(60));
    std::scoped_lock lock(world.mutex);
    EXPECT_TRUE(world.requestTimes.empty());
    EXPECT_TRUE(world.killTimes.empty());
}

TEST(KillSwitch, HelpersGoneRequestsShutdownOnceThenKillsAfterThirtySeconds)
{
    World world;
    world.SetProcesses({"zsh", kRenderer});
    KillSwitch watchdog(world.Hooks());
    watchdog.SetArmed(true);
    // Gives the watchdog time to see the helper. If it vanished unseen, the watchdog would go on
    // waiting for a first one, as in the test before.
    world.RunFor(seconds(3));
    world.SetProcesses({"zsh"});
    const Clock::time_point gone = world.Now();
    world.RunFor(seconds(32));

    std::scoped_lock lock(world.mutex);
    ASSERT_EQ(world.requestTimes.size(), 1u);
    // One poll interval of a second plus the 100 ms of a short poll.
    EXPECT_LE(world.requestTimes[0] - gone, milliseconds(1100));
    ASSERT_FALSE(world.killTimes.empty());
    // Thirty seconds after the helpers were last seen, polled every 100 ms.
    EXPECT_GE(world.killTimes[0] - gone, milliseconds(29000));
    EXPECT_LE(world.killTimes[0] - gone, milliseconds(30200));
}

TEST(KillSwitch, HelpersBackWithinThirtySecondsPreventTheKill)
{
    World world;
    world.SetProcesses({"Tavimo Velor Helper (GPU)"});
    KillSwitch watchdog(world.Hooks());
    watchdog.SetArmed(true);
    world.RunFor(seconds(3));
    world.SetProcesses({});
    world.RunFor(seconds(5));
    world.SetProcesses({"Tavimo Velor Helper (GPU)"});
    // Runs well past the thirty-second limit, so a countdown that kept going after the helper's
    // return would show up as a kill. The one request already made is not taken back.
    world.RunFor(seconds(60));

    std::scoped_lock lock(world.mutex);
    EXPECT_EQ(world.requestTimes.size(), 1u);
    EXPECT_TRUE(world.killTimes.empty());
}

TEST(KillSwitch, WithoutAManagerTheKillStillFollows)
{
    World world;
    world.SetProcesses({kRenderer});
    KillSwitch watchdog(world.Hooks(false));
    watchdog.SetArmed(true);
    world.RunFor(seconds(3));
    world.SetProcesses({});
    const Clock::time_point gone = world.Now();
    world.RunFor(seconds(32));

    std::scoped_lock lock(world.mutex);
    ASSERT_FALSE(world.killTimes.empty());
    // Not requested, so it keeps polling once a second.
    EXPECT_GE(world.killTimes[0] - gone, milliseconds(29000));
    // Thirty seconds, one more poll of a second, and 100 ms to spare.
    EXPECT_LE(world.killTimes[0] - gone, milliseconds(31100));
}

// A process list that cannot be read says nothing of the helpers: the
// watchdog logs it and goes on, neither ending nor killing the service.
TEST(KillSwitch, AListingThatFailsIsLoggedAndKillsNothing)
{
    GlobalSettings::SetLogLevel(4, false);
    qvxtest::LogReader log;
    World world;
    world.SetProcesses({kRenderer});
    KillSwitch watchdog(world.Hooks());
    watchdog.SetArmed(true);
    world.RunFor(seconds(3));
    {
        std::scoped_lock lock(world.mutex);
        world.listingFails = true;
    }
    // Twice the kill limit, so treating a failed listing as "no helpers" would have led to both a
    // request and a kill.
    world.RunFor(seconds(60));
    {
        std::scoped_lock lock(world.mutex);
        EXPECT_TRUE(world.requestTimes.empty());
        EXPECT_TRUE(world.killTimes.empty());
        // Listing works again and the list is emptied under one lock, so the watchdog never sees
        // the helper again in between. The request that follows shows that it still remembers the
        // helper from before the failures.
        world.listingFails = false;
        world.processes.clear();
    }
    world.RunFor(seconds(3));
    std::scoped_lock lock(world.mutex);
    EXPECT_EQ(world.requestTimes.size(), 1u);
    EXPECT_TRUE(qvxtest::LogReader::Contains(log.NewTexts(), "KillSwitch::Run: no process list"));
}

// The real kill: the watchdog's last line reaches "log.txt" before SIGKILL.
TEST(KillSwitch, KillWritesItsLineBeforeKillingTheProcess)
{
    // The real SIGKILL ends the whole process, so it has to hit a child while the parent survives
    // to read the status and the log.
    const pid_t child = fork();
    if (child == 0) {
        GlobalSettings::SetLogLevel(3, false);
        Logger::Open();
        World world;
        KillSwitch::Hooks hooks = world.Hooks();
        hooks.kill = nullptr; // the real one
        world.SetProcesses({kRenderer});
        KillSwitch watchdog(std::move(hooks));
        watchdog.SetArmed(true);
        world.RunFor(seconds(2));
        world.SetProcesses({});
        world.RunFor(seconds(40));
        // Leaves without running destructors or the rest of the test program in the child. Exit
        // code 3 is a normal exit, so the parent's WIFSIGNALED check fails if no kill came.
        std::_Exit(3); // not killed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    const auto lines = qvxtest::ReadLines(qvxtest::DataHome() + "/QVXService/log.txt");
    ASSERT_FALSE(lines.empty());
    // The kill line must be the very last one and complete enough to parse, which shows that it
    // was written out before the signal.
    const auto lastLine = qvxtest::ParseLogLine(lines.back());
    ASSERT_TRUE(lastLine.has_value());
    EXPECT_EQ(lastLine->level, "info");
    EXPECT_EQ(lastLine->text, "KillSwitch: service shutdown taking too long; killing the service..");
}
