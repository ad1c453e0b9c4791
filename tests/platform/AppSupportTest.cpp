/*
 * Checks how the data folder is chosen from the environment and how folders are created. The
 * environment belongs to the whole process, so the tests that change XDG_DATA_HOME point it back
 * at the test data folder at their end.
 */
#include "platform/AppSupport.h"
#include "tests/support/TestEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(AppSupport, FolderFollowsXdgDataHomeElseHome)
{
    const std::string home = qvxtest::DataHome() + "/home";
    setenv("HOME", home.c_str(), 1);
    struct Case {
        const char* xdg; // null: unset
        std::string expected;
    };
    // Only the absolute XDG_DATA_HOME is used as it stands; the empty, relative and unset ones
    // give the folder under HOME.
    const Case cases[] = {
        {"/srv/data", "/srv/data"},
        {"", home + "/.local/share"},
        {"relative/data", home + "/.local/share"},
        {nullptr, home + "/.local/share"},
    };
    for (const Case& c : cases) {
        if (c.xdg != nullptr)
            setenv("XDG_DATA_HOME", c.xdg, 1);
        else
            unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(AppSupport::Folder(), c.expected) << (c.xdg != nullptr ? c.xdg : "unset");
    }
    setenv("XDG_DATA_HOME", qvxtest::DataHome().c_str(), 1);
}

TEST(AppSupport, WithoutHomeFallsBackToThePasswordEntry)
{
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    // The expected folder comes from the user database, looked up by the real user id.
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(AppSupport::Folder(), std::string(entry->pw_dir) + "/.local/share");
    setenv("XDG_DATA_HOME", qvxtest::DataHome().c_str(), 1);
}

TEST(AppSupport, MakeFoldersCreatesIntermediatesAndAcceptsExisting)
{
    const std::string path = qvxtest::DataHome() + "/a/b/c";
    EXPECT_TRUE(AppSupport::MakeFolders(path));
    EXPECT_TRUE(fs::is_directory(path));
    // The folder exists by now, which still counts as success.
    EXPECT_TRUE(AppSupport::MakeFolders(path));
}

TEST(AppSupport, MakeFoldersFailsWhenAPlainFileStandsInTheWay)
{
    const std::string file = qvxtest::DataHome() + "/plain";
    std::ofstream(file) << "x";
    EXPECT_FALSE(AppSupport::MakeFolders(file));
    // A path through the plain file fails too, and the file must survive both attempts.
    EXPECT_FALSE(AppSupport::MakeFolders(file + "/below"));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_FALSE(AppSupport::MakeFolders(""));
}
