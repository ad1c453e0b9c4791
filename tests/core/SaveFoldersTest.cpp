#include "core/SaveFolders.h"
#include "tests/support/TestEnvironment.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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
    EXPECT_FALSE(fs::exists(Service()));
    for (int pass = 0; pass < 2; ++pass) {
        for (const SaveFolder& folder : kFolders) {
            EXPECT_EQ(folder.get(), Service() + "/" + folder.name);
            EXPECT_TRUE(fs::is_directory(Service() + "/" + folder.name)) << folder.name;
        }
        fs::remove_all(Service());
    }
    EXPECT_EQ(GetServiceSaveDirectory(), Service());
    EXPECT_TRUE(fs::is_directory(Service()));
}

TEST(SaveFolders, PlainFileInTheWayGivesTheEmptyPath)
{
    fs::create_directories(Service());
    std::ofstream(Service() + "/Scene") << "not a folder";
    EXPECT_EQ(GetSceneSaveDirectory(), "");
    EXPECT_EQ(GetCameraSaveDirectory(), Service() + "/Camera");

    fs::remove_all(Service());
    std::ofstream(Service()) << "not a folder";
    for (const SaveFolder& folder : kFolders)
        EXPECT_EQ(folder.get(), "") << folder.name;
    EXPECT_EQ(GetServiceSaveDirectory(), "");
}

// A save that a crash cut short leaves its temporary file beside the saved
// one; nothing else ever removes it.
TEST(SaveFolders, StartRemovesTemporariesThatCutSavesLeftAndNothingElse)
{
    const std::vector<std::string> stale = {"Scene/.scene3.AbC123", "InputStream/.inputStream0.x9Y8z7",
        "Device/.devices.QQQQQQ", "Stats/.stats.a1b2c3"};
    const std::vector<std::string> kept = {"Scene/scene3", "Scene/.scene3.AbC12", "Scene/.scene3.AbC1234",
        "Scene/..AbC123", "Camera/.hidden", "Device/devices.AbC123"};
    for (const SaveFolder& folder : kFolders)
        folder.get();
    for (const auto* names : {&stale, &kept}) {
        for (const std::string& name : *names)
            std::ofstream(Service() + "/" + name) << "partial";
    }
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
    RemoveStaleSaveTemporaries();
    EXPECT_FALSE(fs::exists(Service()));
}
