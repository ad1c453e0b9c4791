#include "core/SaveFolders.h"
#include "tests/support/TestEnvironment.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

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
