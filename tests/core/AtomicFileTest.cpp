/*
 * Checks that WriteFileAtomically either replaces a whole file or fails and leaves what was there.
 * The tests write into one folder under the test data home, then read back text, permission bits
 * and the number of entries. They expect a single entry, so each must start with nothing else in
 * that folder.
 */
#include "core/AtomicFile.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "tests/support/FileContents.h"
#include "tests/support/FileModes.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestEnvironment.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string Folder()
{
    return qvxtest::DataHome() + "/files";
}

// A temporary file left behind would show up here as a second entry.
size_t EntriesIn(const std::string& folder)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

bool Write(const std::string& path, const std::string& text)
{
    return WriteFileAtomically(path, text.data(), text.size());
}

using qvxtest::FileSizeLimit;

} // namespace

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporaryFile)
{
    fs::create_directories(Folder());
    const std::string path = Folder() + "/scene0";
    ASSERT_TRUE(Write(path, "a much longer first version"));
    ASSERT_TRUE(Write(path, "second"));
    EXPECT_EQ(qvxtest::ReadText(path), "second");
    // Writing no bytes is a valid save that empties the file.
    ASSERT_TRUE(Write(path, ""));
    EXPECT_EQ(qvxtest::ReadText(path), "");
    EXPECT_EQ(EntriesIn(Folder()), 1u);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// mkostemp's 0600 is cut by the umask: under 0277 a saved file was 0400, and
// under 0777 it was 0000, which the next start could not read back.
TEST(AtomicFile, SavedFileIsPrivateAndReadableWhateverTheUmask)
{
    fs::create_directories(Folder());
    const std::string path = Folder() + "/inputStream1";
    for (const mode_t umask : {00, 022, 077, 0277, 0777}) {
        {
            // The mask covers the write alone and is gone before the checks read the file.
            const qvxtest::UmaskScope mask(umask);
            ASSERT_TRUE(Write(path, "saved")) << "umask " << std::oct << umask;
        }
        EXPECT_EQ(qvxtest::PermissionBits(path), 0600) << "umask " << std::oct << umask;
        EXPECT_EQ(qvxtest::ReadText(path), "saved") << "umask " << std::oct << umask;
    }
}

TEST(AtomicFile, FailedWriteKeepsTheOldFileAndLogs)
{
    GlobalSettings::SetLogLevel(1, false);
    fs::create_directories(Folder());
    const std::string path = Folder() + "/cameras";
    ASSERT_TRUE(Write(path, "old"));
    {
        // Leaves room for the log line, which the writer may append meanwhile.
        const FileSizeLimit limit(4096);
        // 8192 bytes exceed the limit of 4096, so the write fails.
        EXPECT_FALSE(Write(path, std::string(8192, 'x')));
    }
    EXPECT_EQ(qvxtest::ReadText(path), "old");
    EXPECT_EQ(EntriesIn(Folder()), 1u);

    // Log lines are written in the background, so they are flushed before the file is read.
    Logger::Flush();
    EXPECT_NE(qvxtest::ReadText(qvxtest::DataHome() + "/QVXService/log.txt")
                  .find("(error) WriteFileAtomically: cannot write "),
        std::string::npos);
}

TEST(AtomicFile, FailsWhenTheFolderIsMissingOrTheTargetIsAFolder)
{
    EXPECT_FALSE(Write(Folder() + "/missing/stats", "x"));
    fs::create_directories(Folder() + "/devices");
    EXPECT_FALSE(Write(Folder() + "/devices", "x"));
    EXPECT_TRUE(fs::is_directory(Folder() + "/devices"));
    // The one entry is "devices": the missing parent was not created, and no temporary file
    // stayed.
    EXPECT_EQ(EntriesIn(Folder()), 1u);
}
