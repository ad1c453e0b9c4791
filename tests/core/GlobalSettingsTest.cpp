/*
 * Exercises how GlobalSettings loads, checks, saves and deletes its values, using a real
 * config.plist below the test data home. A test typically writes raw file text, calls Load and
 * compares getters, or calls setters and Save and then reads the file back as text or through
 * PropertyList. The settings are static state of the process, so a setter or Load in one step
 * decides what the later steps see. Several tests therefore move a value away first, or look at
 * the file and the memory separately.
 */
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "platform/PropertyList.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"

#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string ServiceFolder()
{
    return qvxtest::DataHome() + "/QVXService";
}

std::string ConfigPath()
{
    return ServiceFolder() + "/config.plist";
}

// The folder is made first because std::ofstream creates no directories. The stream is a
// temporary, so the file is flushed and closed when the statement ends, before a following Load
// opens it.
void WriteConfigText(const std::string& text)
{
    fs::create_directories(ServiceFolder());
    std::ofstream(ConfigPath(), std::ios::binary) << text;
}

// The body goes in unescaped, so callers must pass well-formed plist XML. That is what lets them
// add integers, dates, nested dictionaries and CDATA next to the plain entries.
void WriteConfig(const std::string& dictBody)
{
    WriteConfigText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody
        + "</dict></plist>\n");
}

// Builds a string element even for numbers, which is also the form Save writes. Neither part is
// escaped, so a value with "&" or "<" would break the file.
std::string Entry(const std::string& key, const std::string& value)
{
    return "<key>" + key + "</key><string>" + value + "</string>";
}

std::string ConfigText()
{
    return qvxtest::ReadText(ConfigPath());
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a
// function that returns one. After a failed parse the caller still goes on with the list, so its
// own checks may fail too.
PropertyList ReadConfig()
{
    PropertyList list;
    EXPECT_TRUE(list.Parse(ConfigText()));
    return list;
}

// The order counts: the save test pairs these keys by index with its expected values and demands
// the same order in the file.
const char* const kFileKeys[] = {"StreamWidth", "StreamHeight", "HeadlessStreamWidth", "HeadlessStreamHeight",
    "StreamFps", "SyncCameraTimeOnRecord", "PreviewFps", "Transition", "TransitionLength", "OptimizationMode",
    "SourceResolution", "LogLevel"};

} // namespace

// Depends on there being no config file. Load then leaves the built-in values, whereas a file that
// exists but lacks TransitionLength or SourceResolution gives 0 for them.
TEST(GlobalSettings, StartsWithTheDefaults)
{
    GlobalSettings::Load();
    EXPECT_EQ(GlobalSettings::GetStreamWidth(), 1280);
    EXPECT_EQ(GlobalSettings::GetStreamHeight(), 720);
    EXPECT_EQ(GlobalSettings::GetHeadlessStreamWidth(), 1024);
    EXPECT_EQ(GlobalSettings::GetHeadlessStreamHeight(), 576);
    EXPECT_EQ(GlobalSettings::GetStreamFps(), 30);
    EXPECT_FALSE(GlobalSettings::GetSyncCameraTimeOnRecord());
    EXPECT_EQ(GlobalSettings::GetPreviewFps(), 20);
    EXPECT_EQ(GlobalSettings::GetTransition(), 0);
    EXPECT_EQ(GlobalSettings::GetTransitionLength(), 1000);
    EXPECT_EQ(GlobalSettings::GetOptimizationMode(), 0);
    EXPECT_EQ(GlobalSettings::GetSourceResolution(), 1);
    EXPECT_EQ(GlobalSettings::GetLogLevel(), 0);
    EXPECT_TRUE(GlobalSettings::IsHeadlessMode());
    EXPECT_FALSE(GlobalSettings::IsGazeCorrectionAvailable());
    EXPECT_FALSE(GlobalSettings::IsBackgroundBlurAvailable());
    EXPECT_TRUE(GlobalSettings::IsCameraSettingsAvailable());
    EXPECT_EQ(GlobalSettings::GetAnalyticsUuid(), "0");
    EXPECT_EQ(GlobalSettings::GetAppName("zoom.us"), "Zoom");
    // The lookup takes the whole name, not a prefix. The map holds this name cut to 31 characters,
    // so the full one of 33 characters on the next line finds nothing, while the Discord name has
    // 25 and is listed uncut.
    EXPECT_EQ(GlobalSettings::GetAppName("Microsoft Teams Helper (Rendere"), "Skype/Teams");
    EXPECT_EQ(GlobalSettings::GetAppName("Microsoft Teams Helper (Renderer)"), "");
    EXPECT_EQ(GlobalSettings::GetAppName("Discord Helper (Renderer)"), "Discord");
    EXPECT_EQ(GlobalSettings::GetAppName("unknown"), "");
}

TEST(GlobalSettings, SaveWithoutAFileWritesTheTwelveKeysInOrder)
{
    GlobalSettings::Load();
    ASSERT_TRUE(GlobalSettings::Save());
    const std::string text = ConfigText();
    const char* const values[] = {"1280", "720", "1024", "576", "30", "0", "20", "0", "1000", "0", "1", "0"};
    size_t previous = 0;
    for (size_t i = 0; i < std::size(kFileKeys); ++i) {
        // Matches the line break and the tab as well, so the test also pins the layout of the
        // written XML.
        const std::string entry
            = std::string("<key>") + kFileKeys[i] + "</key>\n\t<string>" + values[i] + "</string>";
        const size_t at = text.find(entry);
        ASSERT_NE(at, std::string::npos) << entry;
        // The first entry passes against 0 because the XML header comes before it. The assertion
        // above has already stopped the test if the entry is missing, so npos never gets compared
        // as a position.
        EXPECT_GT(at, previous) << entry;
        previous = at;
    }
    // The default names answer lookups but are not written to a file that had no map of its own.
    EXPECT_FALSE(ReadConfig().HasKey("AppNameMap"));
    EXPECT_EQ(fs::status(ConfigPath()).permissions() & fs::perms::others_all, fs::perms::none);
}

// The getter is stored as a function and not as a value, because it must run after Load and not
// while the table of rows is built.
struct LoadCase {
    const char* name;
    std::string file;
    std::function<int32_t()> get;
    int32_t expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* out)
{
    *out << c.name;
}

class GlobalSettingsLoad : public testing::TestWithParam<LoadCase> {};

// Each row runs in a process of its own, so every row starts from the defaults.
TEST_P(GlobalSettingsLoad, RefusesOrClampsFileValues)
{
    WriteConfig(GetParam().file);
    GlobalSettings::Load();
    EXPECT_EQ(GetParam().get(), GetParam().expected);
}

// A refused value keeps the default: 800x600 is no listed stream size, so width and height stay
// 1280 and 720. Headless sizes are rounded up instead, so 4000x100 gives the largest height, 2160,
// but a zero side is refused. A missing key reads as 0, which TransitionLength and
// SourceResolution accept, while a SourceResolution of 3 is refused and stays 1. Text is read by
// its leading number, so " 2 apples" gives 2. Row names become part of the test names and must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, GlobalSettingsLoad,
    testing::Values(
        LoadCase{"OddStreamSizeKeepsWidth", Entry("StreamWidth", "800") + Entry("StreamHeight", "600"),
            GlobalSettings::GetStreamWidth, 1280},
        LoadCase{"OddStreamSizeKeepsHeight", Entry("StreamWidth", "800") + Entry("StreamHeight", "600"),
            GlobalSettings::GetStreamHeight, 720},
        LoadCase{"ListedStreamSize", Entry("StreamWidth", "1920") + Entry("StreamHeight", "1080"),
            GlobalSettings::GetStreamHeight, 1080},
        LoadCase{"HeadlessRoundsUp",
            Entry("HeadlessStreamWidth", "700") + Entry("HeadlessStreamHeight", "300"),
            GlobalSettings::GetHeadlessStreamWidth, 1024},
        LoadCase{"HeadlessHuge", Entry("HeadlessStreamWidth", "4000") + Entry("HeadlessStreamHeight", "100"),
            GlobalSettings::GetHeadlessStreamHeight, 2160},
        LoadCase{"HeadlessZeroKept", Entry("HeadlessStreamWidth", "0") + Entry("HeadlessStreamHeight", "500"),
            GlobalSettings::GetHeadlessStreamHeight, 576},
        LoadCase{"StreamFps25Kept", Entry("StreamFps", "25"), GlobalSettings::GetStreamFps, 30},
        LoadCase{"StreamFps60", Entry("StreamFps", "60"), GlobalSettings::GetStreamFps, 60},
        LoadCase{"PreviewFps15Kept", Entry("PreviewFps", "15"), GlobalSettings::GetPreviewFps, 20},
        LoadCase{"PreviewFps10", Entry("PreviewFps", "10"), GlobalSettings::GetPreviewFps, 10},
        LoadCase{"SyncAnyNonZero", Entry("SyncCameraTimeOnRecord", "2"),
            [] { return int32_t{GlobalSettings::GetSyncCameraTimeOnRecord()}; }, 1},
        LoadCase{"Transition5", Entry("Transition", "5"), GlobalSettings::GetTransition, 0},
        LoadCase{"TransitionNegative", Entry("Transition", "-1"), GlobalSettings::GetTransition, 0},
        LoadCase{"Transition1", Entry("Transition", "1"), GlobalSettings::GetTransition, 1},
        LoadCase{
            "LengthNegativeKept", Entry("TransitionLength", "-1"), GlobalSettings::GetTransitionLength, 1000},
        LoadCase{
            "Length10001Kept", Entry("TransitionLength", "10001"), GlobalSettings::GetTransitionLength, 1000},
        LoadCase{
            "Length10000", Entry("TransitionLength", "10000"), GlobalSettings::GetTransitionLength, 10000},
        LoadCase{"LengthMissing", Entry("LogLevel", "1"), GlobalSettings::GetTransitionLength, 0},
        LoadCase{"OptimizationAlwaysQuality", Entry("OptimizationMode", "1"),
            GlobalSettings::GetOptimizationMode, 0},
        LoadCase{"Resolution3", Entry("SourceResolution", "3"), GlobalSettings::GetSourceResolution, 1},
        LoadCase{"Resolution2", Entry("SourceResolution", "2"), GlobalSettings::GetSourceResolution, 2},
        LoadCase{"ResolutionMissing", Entry("LogLevel", "1"), GlobalSettings::GetSourceResolution, 0},
        LoadCase{"LogLevel9", Entry("LogLevel", "9"), GlobalSettings::GetLogLevel, 0},
        LoadCase{"LogLevelNegative", Entry("LogLevel", "-2"), GlobalSettings::GetLogLevel, 0},
        LoadCase{"LogLevel4", Entry("LogLevel", "4"), GlobalSettings::GetLogLevel, 4},
        LoadCase{
            "LogLevelAsNumber", "<key>LogLevel</key><integer>3</integer>", GlobalSettings::GetLogLevel, 3},
        LoadCase{"LogLevelLeadingDigits", Entry("LogLevel", " 2 apples"), GlobalSettings::GetLogLevel, 2}),
    [](const testing::TestParamInfo<LoadCase>& row) { return std::string(row.param.name); });

// Both sides must fit. 700x300 needs 1024x576 because 640 is too narrow, and 10x1441 needs
// 3840x2160 for its height alone. Requests beyond the largest size are cut to it and still count
// as taken.
TEST(GlobalSettings, HeadlessSizeIsTheSmallestTableSizeThatHoldsTheRequest)
{
    struct Case {
        int32_t width, height, expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {1, 1, 640, 360},
        {640, 360, 640, 360},
        {641, 360, 1024, 576},
        {700, 300, 1024, 576},
        {1000, 700, 1280, 720},
        {1600, 901, 1920, 1080},
        {2560, 1440, 2560, 1440},
        {2561, 10, 3840, 2160},
        {10, 1441, 3840, 2160},
        {4000, 100, 3840, 2160},
        {9000, 9000, 3840, 2160},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(GlobalSettings::SetHeadlessStreamSize(c.width, c.height, false));
        EXPECT_EQ(GlobalSettings::GetHeadlessStreamWidth(), c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(GlobalSettings::GetHeadlessStreamHeight(), c.expectedHeight) << c.width << "x" << c.height;
    }
    // The last case above left 3840x2160, so these refused requests must leave exactly that and
    // not fall back to the default.
    for (const auto& [width, height] : {std::pair{0, 500}, {500, 0}, {-1, 100}, {100, -1}}) {
        EXPECT_FALSE(GlobalSettings::SetHeadlessStreamSize(width, height, true));
        EXPECT_EQ(GlobalSettings::GetHeadlessStreamWidth(), 3840);
        EXPECT_EQ(GlobalSettings::GetHeadlessStreamHeight(), 2160);
    }
    // Covers both ways of not saving: the taken sizes passed false, and the refused ones passed
    // true but must stop before the write.
    EXPECT_FALSE(fs::exists(ConfigPath()));
}

// Each refused call asks for an immediate save, so a file appearing at the end would mean that a
// refusal still reached the write.
TEST(GlobalSettings, RefusedValuesChangeAndSaveNothing)
{
    EXPECT_FALSE(GlobalSettings::SetStreamFps(25, true));
    // Each number occurs in a listed size, 1280x720 or 1920x1080, but the pair does not, so the
    // two sides must be checked together.
    EXPECT_FALSE(GlobalSettings::SetStreamSize(1280, 1080, true));
    // 60 is a valid stream rate but not a valid preview rate; the two settings have separate
    // lists.
    EXPECT_FALSE(GlobalSettings::SetPreviewFps(60, true));
    EXPECT_FALSE(GlobalSettings::SetTransitionLength(-5, true));
    EXPECT_FALSE(GlobalSettings::SetTransitionLength(10001, true));
    EXPECT_EQ(GlobalSettings::GetStreamFps(), 30);
    EXPECT_EQ(GlobalSettings::GetStreamWidth(), 1280);
    EXPECT_EQ(GlobalSettings::GetPreviewFps(), 20);
    EXPECT_EQ(GlobalSettings::GetTransitionLength(), 1000);
    EXPECT_FALSE(fs::exists(ConfigPath()));

    // This setter reports success and yet the mode stays 0, so its return value does not tell
    // whether the value changed.
    EXPECT_TRUE(GlobalSettings::SetOptimizationMode(1, false));
    EXPECT_EQ(GlobalSettings::GetOptimizationMode(), 0);
}

TEST(GlobalSettings, TakenValueWithSaveNowIsWrittenAtOnce)
{
    EXPECT_TRUE(GlobalSettings::SetStreamSize(1920, 1080, true));
    EXPECT_EQ(ReadConfig().GetInteger("StreamWidth"), 1920);
    EXPECT_TRUE(GlobalSettings::SetSyncCameraTimeOnRecord(true, true));
    EXPECT_EQ(ReadConfig().GetInteger("SyncCameraTimeOnRecord"), 1);
    // With false only the memory changes. The file still holds 20, since each earlier save wrote
    // all the settings and not just the one being set.
    EXPECT_TRUE(GlobalSettings::SetPreviewFps(10, false));
    EXPECT_EQ(ReadConfig().GetInteger("PreviewFps"), 20);
}

// Merging goes name by name: "obs" takes the file's text while "obs64" keeps its default. The
// integer under "odd" is no usable name, so its lookup gives an empty string.
TEST(GlobalSettings, FileNameMapIsMergedOverTheDefaultsAndKept)
{
    const std::string map = "<key>AppNameMap</key><dict>" + Entry("obs", "OBS Studio")
        + Entry("newhost", "New Host") + "<key>odd</key><integer>5</integer></dict>";
    WriteConfig(map);
    GlobalSettings::Load();
    EXPECT_EQ(GlobalSettings::GetAppName("obs"), "OBS Studio");
    EXPECT_EQ(GlobalSettings::GetAppName("obs64"), "Streamlabs/OBS");
    EXPECT_EQ(GlobalSettings::GetAppName("newhost"), "New Host");
    EXPECT_EQ(GlobalSettings::GetAppName("caphost"), "Zoom");
    EXPECT_EQ(GlobalSettings::GetAppName("odd"), "");
    // The keys the file lacks read as 0.
    EXPECT_EQ(GlobalSettings::GetTransitionLength(), 0);
    EXPECT_EQ(GlobalSettings::GetSourceResolution(), 0);

    ASSERT_TRUE(GlobalSettings::Save());
    const PropertyList saved = ReadConfig();
    // Only the file's own names come back, not the merged defaults. GetStringDictionary leaves out
    // the integer entry, which is why the raw text is searched for "odd" below.
    EXPECT_EQ(saved.GetStringDictionary("AppNameMap"),
        (std::map<std::string, std::string>{{"obs", "OBS Studio"}, {"newhost", "New Host"}}));
    EXPECT_NE(ConfigText().find("<key>odd</key>"), std::string::npos);
    // The 0 read for the missing key is now written out, so later loads find it as a real value
    // and the default of 1000 does not return.
    EXPECT_EQ(saved.GetInteger("TransitionLength"), 0);
}

// A save puts the settings into the dictionary the file already holds, so foreign entries must
// survive with their types: a date, a nested dictionary with a negative integer, and a plain
// string.
TEST(GlobalSettings, SaveKeepsKeysItDoesNotKnow)
{
    WriteConfig(Entry("StreamFps", "60") + "<key>Installed</key><date>2021-05-06T07:08:09Z</date>"
        + "<key>Window</key><dict><key>x</key><integer>-12</integer></dict>" + Entry("Comment", "hello"));
    GlobalSettings::Load();
    ASSERT_TRUE(GlobalSettings::SetPreviewFps(10, true));
    const std::string text = ConfigText();
    for (const char* part : {"<date>2021-05-06T07:08:09Z</date>", "<key>Window</key>",
             "<integer>-12</integer>", "<string>hello</string>"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(ReadConfig().GetInteger("StreamFps"), 60);
    EXPECT_EQ(ReadConfig().GetInteger("PreviewFps"), 10);
}

// Load treats such a file like one that lacks the keys, hence the zeros, and keeps the default
// names. Save must refuse, because writing a new dictionary would destroy content that it could
// not read.
TEST(GlobalSettings, FileThatIsNotADictionaryIsLeftUntouchedAndTheSaveFails)
{
    const std::string cases[] = {
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>3</string></array></plist>",
        "not a property list",
        "",
        // A key holding U+0000, which made libplist abort the service at every start.
        qvxtest::NulKeyPlist(),
    };
    for (const std::string& original : cases) {
        WriteConfigText(original);
        GlobalSettings::Load();
        EXPECT_EQ(GlobalSettings::GetTransitionLength(), 0);
        EXPECT_EQ(GlobalSettings::GetSourceResolution(), 0);
        EXPECT_EQ(GlobalSettings::GetAppName("obs"), "Streamlabs/OBS");

        // The Load in each round sets the log level again from the file, so it has to be raised
        // here for the error line to be logged.
        GlobalSettings::SetLogLevel(1, false);
        EXPECT_FALSE(GlobalSettings::Save());
        GlobalSettings::SetStreamFps(60, true);
        // Covers both ways to a write, the direct Save and the setter that saves at once; the
        // bytes must be the same after both.
        EXPECT_EQ(ConfigText(), original);
    }
    // Log lines may still be waiting to be written, so they are flushed before the file is read.
    Logger::Flush();
    const std::string log = qvxtest::ReadText(ServiceFolder() + "/log.txt");
    EXPECT_NE(log.find("(error) GlobalSettings::SaveConfigFile: " + ConfigPath()
                  + " is not a dictionary, not saved"),
        std::string::npos);
}

// The copy that was read is the one saved: with both copies written, the XML
// reader kept the last and the size came back as the default at every start.
TEST(GlobalSettings, DuplicatedKeyInABinaryFileKeepsTheValueThatWasRead)
{
    fs::create_directories(ServiceFolder());
    // Holds each key twice, 1920x1080 before 1280x720. The first copy is the one expected to be
    // read.
    std::ofstream(ConfigPath(), std::ios::binary) << qvxtest::BinaryPlistDict({{"StreamWidth", "1920"},
        {"StreamHeight", "1080"}, {"StreamWidth", "1280"}, {"StreamHeight", "720"}});
    GlobalSettings::Load();
    ASSERT_EQ(GlobalSettings::GetStreamWidth(), 1920);
    ASSERT_TRUE(GlobalSettings::Save());
    // Moves the memory away from both copies without saving, so that 1920x1080 after the next Load
    // can only have come from the file.
    GlobalSettings::SetStreamSize(640, 360, false);
    GlobalSettings::Load();
    EXPECT_EQ(GlobalSettings::GetStreamWidth(), 1920);
    EXPECT_EQ(GlobalSettings::GetStreamHeight(), 1080);
    const std::string text = ConfigText();
    // The first and the last match are at the same place only if the key was not written twice.
    EXPECT_EQ(text.find("<key>StreamWidth</key>"), text.rfind("<key>StreamWidth</key>"));
}

// A save that a crash cut short leaves its temporary file; the next start removes it.
TEST(GlobalSettings, LoadRemovesTemporariesThatCutSavesLeft)
{
    WriteConfig(Entry("StreamFps", "60"));
    // A leftover is the config file's name with a leading dot, then a dot and exactly six
    // characters. The names below it miss that pattern by five characters, by seven, by another
    // base name, and by having no such form at all.
    const std::vector<std::string> stale = {".config.plist.AbC123", ".config.plist.zzzzzz"};
    const std::vector<std::string> others
        = {".config.plist.short", ".config.plist.AbC123x", ".scene0.AbC123", "notes"};
    for (const auto* names : {&stale, &others}) {
        for (const std::string& name : *names)
            std::ofstream(ServiceFolder() + "/" + name) << "partial";
    }
    GlobalSettings::Load();
    EXPECT_EQ(GlobalSettings::GetStreamFps(), 60);
    for (const std::string& name : stale)
        EXPECT_FALSE(fs::exists(ServiceFolder() + "/" + name)) << name;
    for (const std::string& name : others)
        EXPECT_TRUE(fs::exists(ServiceFolder() + "/" + name)) << name;
}

// A plain file sits where the folder should be, so no directory can be made there. Save has to
// report that and must not clear the file out of its way.
TEST(GlobalSettings, SaveFailsWhenTheFolderCannotBeMade)
{
    std::ofstream(ServiceFolder()) << "plain file";
    EXPECT_FALSE(GlobalSettings::Save());
    EXPECT_TRUE(fs::is_regular_file(ServiceFolder()));
}

TEST(GlobalSettings, DeleteRemovesTheFileButKeepsTheValues)
{
    ASSERT_TRUE(GlobalSettings::SetStreamFps(60, true));
    EXPECT_TRUE(GlobalSettings::DeleteConfigFile());
    EXPECT_FALSE(fs::exists(ConfigPath()));
    // Deleting when there is no file counts as success, so callers need not check first.
    EXPECT_TRUE(GlobalSettings::DeleteConfigFile());
    EXPECT_EQ(GlobalSettings::GetStreamFps(), 60);
    ASSERT_TRUE(GlobalSettings::SetPreviewFps(30, true));
    // Deletion left 60 in memory and a save writes every setting, so a change to the preview rate
    // alone brings the stream rate back into the file.
    EXPECT_EQ(ReadConfig().GetInteger("StreamFps"), 60);
}

// Clearing the saves takes out what the service wrote and nothing else.
TEST(GlobalSettings, DeleteKeepsTheNameMapAndTheKeysOfOthers)
{
    WriteConfig("<key>AppNameMap</key><dict>" + Entry("obs", "OBS Studio") + "</dict>"
        + Entry("Comment", "hello") + Entry("StreamFps", "60"));
    GlobalSettings::Load();
    // This save puts all twelve settings into the file. The delete must take them out again, which
    // leaves the two keys counted below, AppNameMap and Comment.
    ASSERT_TRUE(GlobalSettings::SetPreviewFps(10, true));
    EXPECT_TRUE(GlobalSettings::DeleteConfigFile());
    const PropertyList left = ReadConfig();
    EXPECT_EQ(left.KeyCount(), 2u);
    EXPECT_EQ(
        left.GetStringDictionary("AppNameMap"), (std::map<std::string, std::string>{{"obs", "OBS Studio"}}));
    EXPECT_TRUE(left.HasKey("Comment"));
    EXPECT_EQ(GlobalSettings::GetPreviewFps(), 10);

    // A file that is not a dictionary is not ours to judge: it stays, and the clear failed.
    WriteConfigText("not a property list");
    EXPECT_FALSE(GlobalSettings::DeleteConfigFile());
    EXPECT_EQ(ConfigText(), "not a property list");
}

TEST(GlobalSettings, ConcurrentSavesNeverWriteOlderValues)
{
    // Each round both threads set and save at the same moment; afterwards the
    // file must hold both new values, whichever save finished last.
    constexpr int kRounds = 40;
    // The two threads meet three times a round: to start together, when both saves are done, and
    // when the file has been checked. Without the third meeting the next round could write while
    // this one is still being read.
    std::barrier meet(2);
    // A plain int is enough: only the preview thread changes it, and the main thread reads it
    // after join.
    int staleRounds = 0;
    std::thread preview([&] {
        const int32_t rates[] = {10, 20, 30};
        for (int i = 0; i < kRounds; ++i) {
            meet.arrive_and_wait();
            GlobalSettings::SetPreviewFps(rates[i % 3], true);
            meet.arrive_and_wait();
            const PropertyList saved = ReadConfig();
            // Both values differ from those of the round before, so an old one is recognised.
            // Round 0 expects 10 and 60 against the defaults 20 and 30, round 1 expects 20 and 30.
            if (saved.GetInteger("PreviewFps") != rates[i % 3]
                || saved.GetInteger("StreamFps") != (i % 2 ? 30 : 60))
                ++staleRounds;
            meet.arrive_and_wait();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        meet.arrive_and_wait();
        GlobalSettings::SetStreamFps(i % 2 ? 30 : 60, true);
        meet.arrive_and_wait();
        // The second wait in a row holds this thread back while the other one reads the file.
        meet.arrive_and_wait();
    }
    preview.join();
    EXPECT_EQ(staleRounds, 0);
}

// "&" in CDATA is written back as "&amp;": a file of 3.5 MB was saved as one
// of 17.5 MB, past what a load reads, and the next start had the defaults.
TEST(GlobalSettings, ASaveTooLargeToReadBackKeepsTheFileThatWasThere)
{
    // CDATA lets the bare "&" stand in valid XML. The length of 3 differs from the default 1000
    // and from the 0 of a missing key, so reading it back proves that the file itself was loaded.
    WriteConfig(Entry("TransitionLength", "3") + "<key>Foreign</key><string><![CDATA["
        + std::string(3'500'000, '&') + "]]></string>");
    const std::string original = ConfigText();
    GlobalSettings::Load();
    // Shows that the original size can still be loaded, so the refusal below comes from the grown
    // output and not from the input.
    ASSERT_EQ(GlobalSettings::GetTransitionLength(), 3);

    GlobalSettings::SetLogLevel(1, false);
    EXPECT_FALSE(GlobalSettings::Save());
    // Written before the load below sets the level the file holds (none), at
    // which the writer would drop the line.
    Logger::Flush();
    EXPECT_TRUE(ConfigText() == original); // not printed: 3.5 MB
    GlobalSettings::Load();
    EXPECT_EQ(GlobalSettings::GetTransitionLength(), 3);
    EXPECT_NE(qvxtest::ReadText(ServiceFolder() + "/log.txt")
                  .find("(error) GlobalSettings::SaveConfigFile: " + ConfigPath()
                      + " would be too large to read back, not saved"),
        std::string::npos);
}
