// SERVICE_SAVE and SERVICE_CLEAR_SAVES as the settings application sees them:
// the answer, the files they leave and the pairing service they ask.
#include "command/APICommandManager.h"
#include "core/AtomicFile.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "core/SaveFolders.h"
#include "platform/PropertyList.h"
#include "protobuf/MessageBytes.h"
#include "tests/command/CommandCalls.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogTail.h"
#include "tests/support/PeerCommands.h"
#include "tests/support/ReceivedCommands.h"
#include "tests/support/TestEnvironment.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIResponse;
namespace fs = std::filesystem;
using qvxtest::TypeOnly;

namespace {

// Compares whole texts, so a log line with anything more or less than the expected words does not
// count.
bool Logged(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The tests parse and write this file themselves, so they see what is on disk and not what
// GlobalSettings holds in memory.
std::string ConfigPath()
{
    return qvxtest::DataHome() + "/QVXService/config.plist";
}

// A failed ASSERT_TRUE returns from this helper and not from the test that called it: the test is
// marked as failed but runs on.
void WriteText(const std::string& path, const std::string& text)
{
    ASSERT_TRUE(WriteFileAtomically(path, text.data(), text.size()));
}

class ServiceSavesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GlobalSettings::SetLogLevel(4, false);
        // Turned on first so that the command below has a mode to leave.
        GlobalSettings::SetHeadlessMode(true);
        // Out of headless mode with scene 0 there to be saved.
        ASSERT_EQ(
            Code(TypeOnly(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING)), APIResponse::SUCCESS);
    }

    APIResponse Call(const APICommand& command) { return qvxtest::Call(manager, command); }
    APIResponse::ResponseCode Code(const APICommand& command) { return Call(command).response_code(); }

    std::string ScenePath(int32_t id) { return GetSceneSaveDirectory() + "/scene" + std::to_string(id); }

    // gtest builds a new fixture object for each test, so each test starts with a manager of its
    // own.
    APICommandManager manager;
    qvxtest::LogTail log;
};

} // namespace

TEST_F(ServiceSavesTest, SaveWritesTheScenesAndOwnsUpToAFailure)
{
    ASSERT_EQ(Code(TypeOnly(APICommand::SERVICE_SAVE)), APIResponse::SUCCESS);
    EXPECT_TRUE(fs::exists(ScenePath(0)));
    EXPECT_TRUE(fs::exists(GetDeviceSaveDirectory() + "/devices"));

    // Scene files can no longer be made: the answer says so.
    const std::string folder = GetSceneSaveDirectory();
    // The folder gives way to a plain file of the same name, so no path below it can be created.
    fs::remove_all(folder);
    // The unnamed stream is closed at the end of this statement, so the file is there before the
    // next command runs.
    std::ofstream(folder) << "not a folder";
    EXPECT_EQ(Code(TypeOnly(APICommand::SERVICE_SAVE)), APIResponse::ERROR);
}

// Clears twice, first with nobody on the pairing port and then with a peer there. Both clears
// answer SUCCESS: a pairing service that cannot be reached is logged and does not fail the
// command.
TEST_F(ServiceSavesTest, ClearRemovesEverySaveButWhatOthersKeepInTheConfiguration)
{
    ASSERT_EQ(Code(TypeOnly(APICommand::SERVICE_SAVE)), APIResponse::SUCCESS);
    // This file and scene 9 are written by hand and not by SERVICE_SAVE, so the clear has to
    // remove what lies in the folders, not just what it saved itself.
    WriteText(GetInputStreamSaveDirectory() + "/inputStream4", "stream");
    WriteText(ScenePath(9), "scene");
    // With true the value also reaches the configuration file, which the HasKey check below
    // confirms. Without it the check that the clear removes the file could pass for want of a
    // file.
    ASSERT_TRUE(GlobalSettings::SetPreviewFps(10, true));
    PropertyList config;
    ASSERT_TRUE(config.Parse(qvxtest::ReadText(ConfigPath())));
    ASSERT_TRUE(config.HasKey("PreviewFps"));

    // Reading the texts and dropping them leaves just those of the next command to be searched.
    log.NewTexts();
    EXPECT_EQ(Code(TypeOnly(APICommand::SERVICE_CLEAR_SAVES)), APIResponse::SUCCESS);
    // Nobody serves the pairing port here.
    EXPECT_TRUE(Logged(log.NewTexts(), "ClearAllSaves: error clearing pairing history"));
    // The configuration goes as a whole here because it holds nothing to be kept, unlike in the
    // second clear below.
    for (const std::string& path :
        {ScenePath(0), ScenePath(9), GetInputStreamSaveDirectory() + "/inputStream4",
            GetDeviceSaveDirectory() + "/devices", ConfigPath()})
        EXPECT_FALSE(fs::exists(path)) << path;
    // The statistics are the exception: their file is not deleted but has to be there, parse and
    // show zero streams.
    APIResponse stats;
    ASSERT_TRUE(qvxtest::ParseFile(GetStatsSaveDirectory() + "/stats", stats));
    EXPECT_EQ(stats.analytics().total_streams(), 0);
    // The clear works on files and leaves the running settings alone: the rate of 10 and the mode
    // chosen in SetUp still hold.
    EXPECT_EQ(GlobalSettings::GetPreviewFps(), 10);
    EXPECT_FALSE(GlobalSettings::IsHeadlessMode());

    // The host-name map is the user's: it stays in the file.
    WriteText(ConfigPath(),
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AppNameMap</key><dict><key>obs</key>"
        "<string>OBS</string></dict><key>LogLevel</key><string>4</string></dict></plist>");
    TestPeer pairing(PortName(PortKind::kPairingCommand));
    // The peer has to be serving before the clear, or this would repeat the case without a pairing
    // service.
    ASSERT_TRUE(pairing.WaitUntilServing(5s));
    log.NewTexts();
    EXPECT_EQ(Code(TypeOnly(APICommand::SERVICE_CLEAR_SAVES)), APIResponse::SUCCESS);
    EXPECT_FALSE(Logged(log.NewTexts(), "ClearAllSaves: error clearing pairing history"));
    EXPECT_EQ(qvxtest::Received(pairing), std::vector<std::string>{"CAMERA_CLEAR_PAIRED_HISTORY"});
    // Parsing into the object used above replaces its content: PreviewFps was in it, yet a single
    // key is counted now.
    ASSERT_TRUE(config.Parse(qvxtest::ReadText(ConfigPath())));
    EXPECT_EQ(config.KeyCount(), 1u);
    EXPECT_TRUE(config.HasKey("AppNameMap"));
}

// One entry that stays makes the answer ERROR, but the scene file next to it still goes. The
// folder holds another one because the usual file system calls would delete an empty folder.
TEST_F(ServiceSavesTest, AFileThatCannotBeRemovedFailsTheClear)
{
    // A folder where a scene file belongs cannot be removed as a file.
    fs::create_directories(ScenePath(6) + "/inside");
    WriteText(ScenePath(7), "scene");
    EXPECT_EQ(Code(TypeOnly(APICommand::SERVICE_CLEAR_SAVES)), APIResponse::ERROR);
    EXPECT_TRUE(fs::exists(ScenePath(6)));
    EXPECT_FALSE(fs::exists(ScenePath(7)));
}

// Figures that cannot be written over would come back with the next start.
TEST_F(ServiceSavesTest, AClearOfTheStatisticsThatCannotBeWrittenFails)
{
    // The same command succeeds while the folder is intact, so the ERROR below is due to the
    // missing folder alone.
    EXPECT_EQ(Code(TypeOnly(APICommand::ANALYTICS_CLEAR_STATS)), APIResponse::SUCCESS);
    const std::string folder = GetStatsSaveDirectory();
    fs::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    EXPECT_EQ(Code(TypeOnly(APICommand::ANALYTICS_CLEAR_STATS)), APIResponse::ERROR);
}
