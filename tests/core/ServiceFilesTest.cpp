// A process that starts like the service, against an empty data folder.
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "platform/PropertyList.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The folder below the data home where both tests look for config.plist and log.txt.
std::string Service()
{
    return qvxtest::DataHome() + "/QVXService";
}

// Runs the start of the service's life in a child, which logs one line per
// level and exits at once, so that only the drain at exit can write them.
int RunServiceStart()
{
    // The service runs in a forked child, so its open log and loaded settings stay out of the test
    // process and the next start begins afresh.
    const pid_t child = fork();
    if (child == 0) {
        Logger::Open();
        GlobalSettings::Load();
        const bool saved = GlobalSettings::Save();
        Logger::Log("main: error line", kLogError);
        Logger::Log("main: warning line", kLogWarning);
        Logger::Log("main: info line", kLogInfo);
        Logger::Log("main: debug line", kLogDebug);
        // std::exit runs exit handlers and static destructors, which _exit would skip, so queued
        // lines can still reach the file. The status carries the result of Save to the parent.
        std::exit(saved ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    // A child ended by a signal gives -1, so a crash can be told from the 1 of a failed Save.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(ServiceFiles, StartInAnEmptyFolderLeavesDefaultsAndAnEmptyLog)
{
    ASSERT_TRUE(fs::is_empty(qvxtest::DataHome()));
    ASSERT_EQ(RunServiceStart(), 0);

    PropertyList config;
    ASSERT_TRUE(config.Parse(qvxtest::ReadText(Service() + "/config.plist")));
    const std::pair<const char*, int32_t> defaults[] = {{"StreamWidth", 1280}, {"StreamHeight", 720},
        {"HeadlessStreamWidth", 1024}, {"HeadlessStreamHeight", 576}, {"StreamFps", 30},
        {"SyncCameraTimeOnRecord", 0}, {"PreviewFps", 20}, {"Transition", 0}, {"TransitionLength", 1000},
        {"OptimizationMode", 0}, {"SourceResolution", 1}, {"LogLevel", 0}};
    for (const auto& [key, value] : defaults) {
        // Several defaults are 0, so the presence of the key is checked apart from its value.
        EXPECT_TRUE(config.HasKey(key)) << key;
        EXPECT_EQ(config.GetInteger(key), value) << key;
    }
    EXPECT_TRUE(fs::exists(Service() + "/log.txt"));
    // LogLevel 0 keeps even the error line out, yet the file itself must exist.
    EXPECT_EQ(qvxtest::ReadText(Service() + "/log.txt"), "");
}

TEST(ServiceFiles, InfoLevelLogsEverythingButDebugLines)
{
    fs::create_directories(Service());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child reads it.
    std::ofstream(Service() + "/config.plist")
        << "<plist version=\"1.0\"><dict><key>LogLevel</key><string>3</string></dict></plist>";
    ASSERT_EQ(RunServiceStart(), 0);

    // Level 3 lets error, warning and info through, in the order they were logged.
    const std::pair<const char*, const char*> expected[]
        = {{"error", "main: error line"}, {"warning", "main: warning line"}, {"info", "main: info line"}};
    const auto lines = qvxtest::ReadLines(Service() + "/log.txt");
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto line = qvxtest::ParseLogLine(lines[i]);
        ASSERT_TRUE(line.has_value()) << lines[i];
        EXPECT_EQ(line->level, expected[i].first);
        EXPECT_EQ(line->text, expected[i].second);
    }
}
