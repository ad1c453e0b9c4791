/*
 * Checks the functions that name the service's save folders and make them on demand. Each getter
 * returns its path after making the folder under QVXService in the data home, or an empty string
 * when it cannot. The tests look at the disk after the calls: which folders exist, with what
 * permissions, and which leftover files RemoveStaleSaveTemporaries deletes. They count on starting
 * without a QVXService folder.
 */
#include "core/SaveFolders.h"
#include "tests/support/FileModes.h"
#include "tests/support/TestEnvironment.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Pairs a getter with the folder name it must return, so one loop can check them all.
struct SaveFolder {
    std::string (*get)();
    const char* name;
};

const SaveFolder kFolders[] = {
    {GetInputStreamSaveDirectory, "InputStream"},
    {GetCameraSaveDirectory, "Camera"},
    {GetDeviceSaveDirectory, "Device"},
    {GetSceneSaveDirectory, "Scene"},
    {GetStatsSaveDirectory, "Stats"},
};

std::string Service()
{
    return qvxtest::DataHome() + "/QVXService";
}

} // namespace

TEST(SaveFolders, EachIsMadeUnderTheServiceFolderAndMadeAgainWhenRemoved)
{
    EXPECT_EQ(GetServiceFolderPath(), Service());
    // Asking for the path alone must make nothing.
    EXPECT_FALSE(fs::exists(Service()));
    for (int pass = 0; pass < 2; ++pass) {
        for (const SaveFolder& folder : kFolders) {
            EXPECT_EQ(folder.get(), Service() + "/" + folder.name);
            EXPECT_TRUE(fs::is_directory(Service() + "/" + folder.name)) << folder.name;
        }
        // The second pass fails if a getter remembers having made its folder instead of looking at
        // the disk.
        fs::remove_all(Service());
    }
    EXPECT_EQ(GetServiceSaveDirectory(), Service());
    EXPECT_TRUE(fs::is_directory(Service()));
}

// Under umask 000 the folders were 0777, open to every local user; one left
// so by an earlier run is closed again, and so is an Application Support
// folder that had to be made on the way.
TEST(SaveFolders, EveryFolderIsPrivateWhateverTheUmask)
{
    const std::string fresh = qvxtest::DataHome() + "/fresh/share";
    struct Case {
        mode_t umask;
        std::string dataHome;
        mode_t earlierServiceMode; // 0: no folder from an earlier run
    };
    // Umask 0277 would turn a folder made as 0700 into 0500, in which its owner could make no
    // subfolder, so the mode must be set outright. The fourth case starts with an open folder, the
    // last with two missing parents.
    const Case cases[] = {
        {000, qvxtest::DataHome(), 0},
        {022, qvxtest::DataHome(), 0},
        {0277, qvxtest::DataHome(), 0},
        {000, qvxtest::DataHome(), 0777},
        {000, fresh, 0},
    };
    for (const Case& c : cases) {
        const std::string service = c.dataHome + "/QVXService";
        fs::remove_all(qvxtest::DataHome() + "/fresh");
        fs::remove_all(Service());
        if (c.earlierServiceMode != 0) {
            fs::create_directories(service);
            chmod(service.c_str(), c.earlierServiceMode);
        }
        setenv("XDG_DATA_HOME", c.dataHome.c_str(), 1);
        {
            const qvxtest::UmaskScope mask(c.umask);
            for (const SaveFolder& folder : kFolders)
                EXPECT_EQ(folder.get(), service + "/" + folder.name);
            EXPECT_EQ(GetServiceSaveDirectory(), service);
        }
        // to_string prints the umask in decimal: 0277 shows as 191.
        const std::string label = "umask " + std::to_string(c.umask) + " in " + c.dataHome;
        EXPECT_EQ(qvxtest::PermissionBits(service), 0700) << label;
        for (const SaveFolder& folder : kFolders)
            EXPECT_EQ(qvxtest::PermissionBits(service + "/" + folder.name), 0700) << folder.name << label;
        if (c.dataHome == fresh) {
            EXPECT_EQ(qvxtest::PermissionBits(fresh), 0700);
            EXPECT_EQ(qvxtest::PermissionBits(qvxtest::DataHome() + "/fresh"), 0700);
        }
    }
    // Puts the variable back for tests that run later in this process.
    setenv("XDG_DATA_HOME", qvxtest::DataHome().c_str(), 1);
}

TEST(SaveFolders, PlainFileInTheWayGivesTheEmptyPath)
{
    fs::create_directories(Service());
    std::ofstream(Service() + "/Scene") << "not a folder";
    EXPECT_EQ(GetSceneSaveDirectory(), "");
    EXPECT_EQ(GetCameraSaveDirectory(), Service() + "/Camera");

    fs::remove_all(Service());
    // Now the parent itself is blocked, so all the getters must fail, not just one.
    std::ofstream(Service()) << "not a folder";
    for (const SaveFolder& folder : kFolders)
        EXPECT_EQ(folder.get(), "") << folder.name;
    EXPECT_EQ(GetServiceSaveDirectory(), "");
}

// A save that a crash cut short leaves its temporary file beside the saved
// one; nothing else ever removes it.
TEST(SaveFolders, StartRemovesTemporariesThatCutSavesLeftAndNothingElse)
{
    // Each is a dot, a name, a dot and six letters or digits.
    const std::vector<std::string> stale = {"Scene/.scene3.AbC123", "InputStream/.inputStream0.x9Y8z7",
        "Device/.devices.QQQQQQ", "Stats/.stats.a1b2c3"};
    // Near misses: the saved file itself, a suffix of five or seven characters, an empty name, no
    // suffix, and no leading dot.
    const std::vector<std::string> kept = {"Scene/scene3", "Scene/.scene3.AbC12", "Scene/.scene3.AbC1234",
        "Scene/..AbC123", "Camera/.hidden", "Device/devices.AbC123"};
    for (const SaveFolder& folder : kFolders)
        folder.get();
    for (const auto* names : {&stale, &kept}) {
        for (const std::string& name : *names)
            std::ofstream(Service() + "/" + name) << "partial";
    }
    // Its name fits the pattern, but the cleanup must not touch files directly in the service
    // folder.
    std::ofstream(Service() + "/.config.plist.AbC123") << "left to the settings load";
    RemoveStaleSaveTemporaries();
    for (const std::string& name : stale)
        EXPECT_FALSE(fs::exists(Service() + "/" + name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(Service() + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(Service() + "/.config.plist.AbC123"));
}

TEST(SaveFolders, RemovingTemporariesMakesNoFolder)
{
    // The getters make the folders they name; the cleanup must cope with missing ones without
    // making them.
    RemoveStaleSaveTemporaries();
    EXPECT_FALSE(fs::exists(Service()));
}
