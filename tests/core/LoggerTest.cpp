/*
 * Checks the logger by the log it leaves on disk: a test sets the log level, posts lines, then
 * reads the file back. Post puts a line on a queue, and the writer thread, a WriteQueued call or
 * the destructor brings it to the file, so tests close or flush a logger before they read. The
 * idle function given to the constructor decides how soon the writer looks again, and IdleGate
 * uses it to hold the writer still. The log level is shared by the whole process, so tests that
 * count lines set it first.
 */
#include "core/Logger.h"
#include "core/GlobalSettings.h"
#include "core/OpenFile.h"
#include "core/Stopwatch.h"
#include "tests/support/Descriptors.h"
#include "tests/support/FileContents.h"
#include "tests/support/FileModes.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestEnvironment.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Lower-case words only: a line written twice or cut shows other characters.
bool IsPlainText(const std::string& text)
{
    // Empty text is refused here because all_of is true for an empty range.
    return !text.empty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= 'a' && c <= 'z'); });
}

const char* const kFolder = "LogTest";

std::string LogPath()
{
    return qvxtest::DataHome() + "/" + kFolder + "/log.txt";
}

std::vector<std::string> LogLines()
{
    return qvxtest::ReadLines(LogPath());
}

// The lines' texts, without time and level.
std::vector<std::string> LogTexts()
{
    std::vector<std::string> texts;
    // The first ") " ends the level, so "... (info) a (b) c" gives "a (b) c" and brackets in the
    // text survive.
    for (const std::string& line : LogLines())
        texts.push_back(line.substr(line.find(") ") + 2));
    return texts;
}

// The running flag can go unread: the wait ends by itself after a millisecond, so it hardly delays
// closing the logger.
void QuickIdle(const std::atomic<bool>&)
{
    SleepMs(1);
}

// A pointer lets a test end the logger at the close of a block; the destructor writes what is
// queued, so the log can be read right after.
std::unique_ptr<Logger> QuickLogger()
{
    return std::make_unique<Logger>(kFolder, "log.txt", QuickIdle);
}

// Parks the writer whenever its queue is empty, until opened or until the logger closes.
struct IdleGate {
    std::atomic<int> idleCount{0};
    std::atomic<bool> open{false};

    Logger::IdleWait Wait()
    {
        // The function keeps a pointer to this gate, so a test must declare the gate before the
        // logger, which destroys it afterwards.
        return [this](const std::atomic<bool>& running) {
            ++idleCount;
            // Posting a line does not end this loop. Without the check of running, a logger whose
            // gate stays shut could not finish its writer.
            while (running && !open)
                SleepMs(1);
        };
    }
    // Call this before posting: until the writer is parked it could take a line at once, and the
    // test would not decide when it is written.
    void AwaitIdleWriter() const
    {
        while (idleCount == 0)
            SleepMs(1);
    }
};

} // namespace

TEST(Logger, WritesUtcTimeLevelNameAndTextUnchanged)
{
    // Level 9 lets the undefined level 5 through; 0 and -1 pass as well, and all three must be
    // written as "unknown".
    GlobalSettings::SetLogLevel(9, false);
    // Times are whole seconds, so a line may carry the same second as either end and the
    // comparisons include both.
    const std::time_t before = std::time(nullptr);
    {
        auto logger = QuickLogger();
        logger->Post("Scene::Save: one", kLogError);
        logger->Post("two", kLogWarning);
        logger->Post("three", kLogInfo);
        logger->Post("four (with %s and \\n)", kLogDebug);
        logger->Post("five", 5);
        logger->Post("zero", 0);
        logger->Post("", -1);
    }
    const std::time_t after = std::time(nullptr);

    const std::pair<const char*, const char*> expected[] = {
        {"error", "Scene::Save: one"},
        {"warning", "two"},
        {"info", "three"},
        {"debug", "four (with %s and \\n)"},
        {"unknown", "five"},
        {"unknown", "zero"},
        {"unknown", ""},
    };
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto line = qvxtest::ParseLogLine(lines[i]);
        ASSERT_TRUE(line.has_value()) << lines[i];
        EXPECT_GE(line->time, before) << lines[i];
        EXPECT_LE(line->time, after) << lines[i];
        EXPECT_EQ(line->level, expected[i].first);
        EXPECT_EQ(line->text, expected[i].second);
    }
}

TEST(Logger, WritesOnlyLinesAtOrBelowTheLogLevel)
{
    struct Case {
        int32_t logLevel;
        std::vector<std::string> written;
    };
    // Levels run from error at 1 to debug at 4, and a line is written when its level is not above
    // the log level: 2 keeps error and warning, 0 none of the four.
    const Case cases[] = {
        {0, {}},
        {1, {"e"}},
        {2, {"e", "w"}},
        {3, {"e", "w", "i"}},
        {4, {"e", "w", "i", "d"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(LogPath());
        GlobalSettings::SetLogLevel(c.logLevel, false);
        {
            auto logger = QuickLogger();
            logger->Post("e", kLogError);
            logger->Post("w", kLogWarning);
            logger->Post("i", kLogInfo);
            logger->Post("d", kLogDebug);
        }
        // At level 0 the empty list must come from a log that was made but holds nothing.
        ASSERT_TRUE(std::filesystem::exists(LogPath())) << c.logLevel;
        EXPECT_EQ(LogTexts(), c.written) << "log level " << c.logLevel;
    }
}

// A line filtered when it is logged is dropped at once (a huge message at log
// level 0 costs nothing); one that passed is filtered again when written.
TEST(Logger, LineMustPassTheLevelWhenLoggedAndWhenWritten)
{
    struct Case {
        int32_t levelWhenLogged;
        int32_t levelWhenWritten;
        size_t lines;
    };
    // Debug is level 4. In the first case the line is gone at Post, so raising the level later
    // cannot bring it back; in the second it is queued at 4 but fails at 0 when written; the third
    // passes both times.
    for (const Case& c : {Case{0, 4, 0}, Case{4, 0, 0}, Case{4, 4, 1}}) {
        std::filesystem::remove(LogPath());
        IdleGate gate;
        {
            Logger logger(kFolder, "log.txt", gate.Wait());
            // With the writer parked, the line stays queued until the second level is set.
            gate.AwaitIdleWriter();
            GlobalSettings::SetLogLevel(c.levelWhenLogged, false);
            logger.Post("queued", kLogDebug);
            GlobalSettings::SetLogLevel(c.levelWhenWritten, false);
            gate.open = true;
        }
        EXPECT_EQ(LogLines().size(), c.lines) << c.levelWhenLogged << " then " << c.levelWhenWritten;
    }
}

TEST(Logger, DrainsLinesStillQueuedWhenDestroyed)
{
    GlobalSettings::SetLogLevel(3, false);
    IdleGate gate;
    {
        Logger logger(kFolder, "log.txt", gate.Wait());
        gate.AwaitIdleWriter();
        logger.Post("first", kLogInfo);
        logger.Post("second", kLogError);
        // The gate is not opened in this test, so the lines found later must have been written by
        // closing the logger.
        EXPECT_TRUE(LogLines().empty());
    }
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("(info) first"), std::string::npos);
    EXPECT_NE(lines[1].find("(error) second"), std::string::npos);
}

TEST(Logger, KeepsEachThreadsOrderAndLosesNothing)
{
    GlobalSettings::SetLogLevel(4, false);
    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    {
        auto logger = QuickLogger();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&logger, t] {
                char text[32];
                for (int n = 0; n < kLines; ++n) {
                    std::snprintf(text, sizeof text, "t%d %d", t, n);
                    logger->Post(text, 1 + n % 4);
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    // next[t] is the number due from thread t: threads may mix freely, but each must count from 0
    // to 249 without a gap.
    std::vector<int> next(kThreads, 0);
    const auto lines = LogLines();
    // 4 times 250 makes 1000 lines; together with the counting below, this rules out lost and
    // doubled ones.
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    for (const std::string& text : lines) {
        const auto line = qvxtest::ParseLogLine(text);
        ASSERT_TRUE(line.has_value()) << text;
        int thread = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(line->text.c_str(), "t%d %d", &thread, &n), 2) << text;
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << text;
        EXPECT_EQ(n, next[thread]++) << text;
    }
}

// The writer wakes about every millisecond while this thread calls WriteQueued, so both take from
// one queue. Lines the writer has already taken must also be in the file, in order, when
// WriteQueued returns.
TEST(Logger, FlushWritesEverythingQueuedInOrderWithTheWriter)
{
    GlobalSettings::SetLogLevel(4, false);
    auto logger = QuickLogger();
    int logged = 0;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 10; ++i)
            logger->Post(std::to_string(logged++), kLogInfo);
        logger->WriteQueued();
        const auto lines = LogLines();
        ASSERT_EQ(lines.size(), size_t(logged));
        for (int n = 0; n < logged; ++n)
            ASSERT_EQ(lines[n].substr(lines[n].find(") ") + 2), std::to_string(n));
    }
}

// A write that fails (a full disk; here the file-size limit) must not silence
// the log: once writes succeed again, the line it held back and every later
// one are written.
TEST(Logger, KeepsWritingAfterAFailedWrite)
{
    GlobalSettings::SetLogLevel(4, false);
    IdleGate gate;
    Logger logger(kFolder, "log.txt", gate.Wait());
    // The gate stays shut, so the writer cannot retry on its own between the steps; WriteQueued
    // does the writing on this thread.
    gate.AwaitIdleWriter();
    logger.Post("first", kLogInfo);
    logger.WriteQueued();
    {
        // The file may not grow any more.
        const qvxtest::FileSizeLimit limit(std::filesystem::file_size(LogPath()));
        logger.Post("refused", kLogInfo);
        logger.WriteQueued();
        EXPECT_EQ(LogTexts(), std::vector<std::string>{"first"});
    }
    // Nothing new was posted: this call alone must retry the line held back.
    logger.WriteQueued();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"first", "refused"}));
    logger.Post("later", kLogInfo);
    logger.WriteQueued();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"first", "refused", "later"}));
}

// A write that fails part way (room for only some bytes of the line) must
// leave the rest for later: once writes succeed again the line is finished,
// neither cut nor written a second time, whatever part of it went.
TEST(Logger, FinishesALineAFailedWriteCutWithoutWritingAnyOfItTwice)
{
    GlobalSettings::SetLogLevel(4, false);
    // The rooms stop the write at different places. After a start such as "2026-01-31 09:05:07
    // (info) ", 27 bytes long, 12 ends inside the time and 40 after "a line longer" in the text.
    for (const uintmax_t room : {uintmax_t(0), uintmax_t(1), uintmax_t(12), uintmax_t(40)}) {
        std::filesystem::remove(LogPath());
        IdleGate gate;
        Logger logger(kFolder, "log.txt", gate.Wait());
        gate.AwaitIdleWriter();
        logger.Post("first", kLogInfo);
        logger.WriteQueued();
        {
            const qvxtest::FileSizeLimit limit(std::filesystem::file_size(LogPath()) + room);
            logger.Post("a line longer than the room the file has left", kLogInfo);
            logger.Post("and one more after it", kLogInfo);
            logger.WriteQueued();
        }
        logger.WriteQueued();
        EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{
                "first", "a line longer than the room the file has left", "and one more after it"}))
            << room << " bytes of room";
        // LogTexts drops what stands before the text, so the lines are parsed too. A line begun
        // again would put digits or brackets into the text, which IsPlainText refuses.
        for (const std::string& line : LogLines()) {
            const auto parsed = qvxtest::ParseLogLine(line);
            EXPECT_TRUE(parsed && parsed->level == "info" && IsPlainText(parsed->text)) << line;
        }
    }
}

TEST(Logger, DropsLinesWhenItsFolderCannotBeMade)
{
    GlobalSettings::SetLogLevel(4, false);
    const std::string blocker = qvxtest::DataHome() + "/Blocked";
    std::ofstream(blocker) << "plain file";
    {
        Logger logger("Blocked", "log.txt", QuickIdle);
        EXPECT_TRUE(logger.fail());
        // Posting to and writing from a logger without a file must do no harm.
        logger.Post("nowhere", kLogError);
        logger.WriteQueued();
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(blocker));
}

// A FIFO in the log's place held the service's start until something read it.
TEST(Logger, AFifoInTheLogsPlaceDoesNotHoldTheStart)
{
    const std::string folder = qvxtest::DataHome() + "/FifoLog";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/log.txt";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for writing can block until a reader comes, so it runs on its own thread and
    // the test can stop waiting.
    auto made = std::async(std::launch::async, [] {
        Logger logger("FifoLog", "log.txt", QuickIdle);
        return logger.fail();
    });
    const bool returned = made.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    int reader = -1;
    // If the open hangs, get() below would wait without end; a non-blocking open of the read end
    // returns at once and frees it.
    if (!returned)
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK); // lets the blocked open end
    EXPECT_TRUE(returned);
    EXPECT_TRUE(made.get());
    if (reader >= 0)
        ::close(reader);
    std::remove(path.c_str());
}

TEST(Logger, ProcessLogAppendsToServiceLog)
{
    GlobalSettings::SetLogLevel(3, false);
    Logger::Log("APICommandManager::Start: ok", kLogInfo);
    Logger::Log("hidden", kLogDebug);
    // The process log stays open, so Flush takes the place of closing it. At log level 3 the debug
    // line is dropped.
    Logger::Flush();
    const std::string text = qvxtest::ReadText(qvxtest::DataHome() + "/QVXService/log.txt");
    EXPECT_NE(text.find(" (info) APICommandManager::Start: ok\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// One entry is one line whatever its text: a message cannot forge lines, and
// one of any size costs at most 64 KiB.
TEST(Logger, EscapesControlCharactersAndCutsLongMessages)
{
    GlobalSettings::SetLogLevel(4, false);
    const std::string longText(Logger::kMaxMessageBytes + 1000, 'a');
    // A two-byte character that would straddle the cut goes whole.
    const std::string straddling = std::string(Logger::kMaxMessageBytes - 1, 'b') + "\xc3\xa9";
    // Pairs of text posted and text written. Line break, return and tab get short escapes, other
    // control bytes two hex digits; backslashes and UTF-8 letters stay as they are. The length 8
    // keeps the zero byte inside its string. The last text is one byte over the limit: a plain cut
    // would leave half a character, so both its bytes go and the limit less one remains.
    const std::pair<std::string, std::string> cases[] = {
        {"forged\n2026-01-31 09:05:07 (error) owned", "forged\\n2026-01-31 09:05:07 (error) owned"},
        {"cr\rtab\tbell\adel\x7f", "cr\\rtab\\tbell\\x07del\\x7f"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},
        {longText, std::string(Logger::kMaxMessageBytes, 'a')},
        {straddling, std::string(Logger::kMaxMessageBytes - 1, 'b')},
    };
    {
        auto logger = QuickLogger();
        for (const auto& [text, written] : cases)
            logger->Post(text, kLogInfo);
    }
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto line = qvxtest::ParseLogLine(lines[i]);
        ASSERT_TRUE(line.has_value()) << lines[i];
        EXPECT_EQ(line->text, cases[i].second) << "case " << i;
    }
}

// Its lines name scenes, streams and hosts: under umask 022 the log was 0644,
// readable by every local user, and under 000 its folder was 0777.
TEST(Logger, LogAndItsFolderArePrivateWhateverTheUmask)
{
    const std::string folder = qvxtest::DataHome() + "/" + kFolder;
    struct Case {
        mode_t umask;
        int earlierLogMode; // 0: no log from an earlier run
    };
    // A umask acts when a file is made, so in the last two cases the logger must itself narrow an
    // existing log: 077 does nothing to a file already 0666.
    for (const Case c : {Case{000, 0}, Case{022, 0}, Case{000, 0644}, Case{077, 0666}}) {
        std::filesystem::remove_all(folder);
        if (c.earlierLogMode != 0) {
            std::filesystem::create_directories(folder);
            std::ofstream(LogPath()) << "earlier\n";
            chmod(LogPath().c_str(), static_cast<mode_t>(c.earlierLogMode));
        }
        {
            const qvxtest::UmaskScope mask(c.umask);
            QuickLogger();
        }
        EXPECT_EQ(qvxtest::PermissionBits(LogPath()), 0600) << "umask " << c.umask;
        EXPECT_EQ(qvxtest::PermissionBits(folder), 0700) << "umask " << c.umask;
    }
}

// A helper program the service starts must not inherit the log.
TEST(Logger, LogFileIsClosedOnExec)
{
    auto logger = QuickLogger();
    int found = 0;
    for (const int fd : qvxtest::OpenDescriptors()) {
        if (qvxtest::DescriptorTarget(fd) != LogPath())
            continue;
        ++found;
        EXPECT_TRUE(qvxtest::IsCloseOnExec(fd));
    }
    // Without this count the test would pass if no descriptor matched and the loop checked
    // nothing.
    EXPECT_EQ(found, 1);
}
