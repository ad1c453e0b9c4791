// The usage statistics as the file and ANALYTICS_GET_STATS show them.
#include "command/DataCollector.h"
#include "core/AtomicFile.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "core/SaveFolders.h"
#include "protobuf/MessageBytes.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using qvxapi::APIAnalytics;
using qvxapi::APICamera;
using qvxapi::APIResponse;

namespace {

// The tests read and plant the collector's record at this path. It is asked for anew on each call,
// so nothing is cached between tests.
std::string StatsPath()
{
    return GetStatsSaveDirectory() + "/stats";
}

APIResponse Stats(DataCollector& collector)
{
    APIResponse response;
    collector.GetStats(&response);
    return response;
}

// Reads what is on disk and bypasses any live collector, so a test can tell saved figures from
// those held in memory. EXPECT_TRUE is used because ASSERT_TRUE returns without a value and would
// not compile in a function that returns one.
APIResponse FileRecord()
{
    APIResponse record;
    // Both temporaries live until the end of the full expression, so the pointer stays valid
    // during the parse. The size comes from a second read, so the file must not change between the
    // two.
    EXPECT_TRUE(
        ParseMessage(record, qvxtest::ReadText(StatsPath()).data(), qvxtest::ReadText(StatsPath()).size()));
    return record;
}

// ASSERT_TRUE returns from this helper only: after a failed write the test is marked as failed,
// but its body goes on.
void WriteRecord(const APIResponse& record)
{
    const std::vector<uint8_t> bytes = SerializeMessage(record);
    ASSERT_TRUE(WriteFileAtomically(StatsPath(), bytes.data(), bytes.size()));
}

// Scans the log file from its start for a line whose parsed text equals the given one exactly; a
// line that does not parse is passed over.
bool Logged(const std::string& text)
{
    // The flush comes before the read, so that messages still held by the logger are in the file.
    Logger::Flush();
    const auto lines = qvxtest::ReadLines(qvxtest::DataHome() + "/QVXService/log.txt");
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        const auto parsed = qvxtest::ParseLogLine(line);
        return parsed && parsed->text == text;
    });
}

class DataCollectorTest : public ::testing::Test {
protected:
    // Set before the test body runs, so the level already applies when a collector logs from its
    // constructor.
    void SetUp() override { GlobalSettings::SetLogLevel(4, false); }
};

TEST_F(DataCollectorTest, FirstStartHasNoFileAndReportsEveryFigureZero)
{
    DataCollector collector;
    // Nothing but the constructor has run yet, so the load and its message belong to construction.
    EXPECT_TRUE(Logged("DataCollector::Load: unable to read file"));
    const APIResponse stats = Stats(collector);
    const APIAnalytics& analytics = stats.analytics();
    // Presence is checked apart from the value: an unset field would also read as 0.
    EXPECT_TRUE(analytics.has_total_streams());
    EXPECT_EQ(analytics.total_streams(), 0);
    EXPECT_EQ(analytics.max_num_simultaneous_channels(), 0);
    EXPECT_EQ(analytics.avg_num_simultaneous_channels(), 0);
    EXPECT_EQ(analytics.avg_stream_duration(), 0);
    EXPECT_EQ(analytics.status_screen_history_size(), 0);
    EXPECT_EQ(stats.cameras_size(), 0);
    EXPECT_EQ(stats.stream_requests_size(), 0);
    // GetStats fills in figures only and leaves the response code unset.
    EXPECT_FALSE(stats.has_response_code());
}

TEST_F(DataCollectorTest, TwoHostsAtOnceAndTheirStatusScreens)
{
    DataCollector collector;
    collector.StreamStarted();
    collector.StreamStarted();
    collector.StreamEnded("Host A", 120, 10, 30, 0); // more no-device seconds: "Disconnected" with 30
    collector.StreamEnded("Host B", 60, 30, 30, 12); // a tie counts as "Busy"

    // Read from disk while the collector still lives, so StreamEnded has already saved the figures
    // by the time it returns.
    const APIAnalytics analytics = FileRecord().analytics();
    EXPECT_EQ(analytics.max_num_simultaneous_channels(), 2);
    EXPECT_EQ(analytics.avg_num_simultaneous_channels(), 1);
    EXPECT_EQ(analytics.total_streams(), 2);
    EXPECT_EQ(analytics.last_stream_duration(), 60);
    EXPECT_EQ(analytics.total_stream_duration(), 180);
    EXPECT_EQ(analytics.avg_stream_duration(), 90);
    // Each stream adds the larger of its two status figures, not their sum: 30 from (10, 30) and
    // 30 from (30, 30) make 60, where adding all four would give 100.
    EXPECT_EQ(analytics.total_status_duration(), 60);
    EXPECT_EQ(analytics.total_wifi_streams(), 1);
    // Only Host B passed wireless seconds, so the average is 12 / 1; Host A's 0 does not count as
    // a Wi-Fi stream.
    EXPECT_EQ(analytics.avg_wireless_stream_duration(), 12);
    ASSERT_EQ(analytics.status_screen_history_size(), 2);
    EXPECT_EQ(analytics.status_screen_history(0), APIAnalytics::DISCONNECTED);
    EXPECT_EQ(analytics.status_screen_history(1), APIAnalytics::BUSY);
}

TEST_F(DataCollectorTest, ListsKeepTheFiveNewestAndAReturningEntryMovesToTheEnd)
{
    DataCollector collector;
    // Odd rounds share "Host A", so six streams come from four hosts, and each Host A round moves
    // its entry to the end: 0, 2, 4, A. Only round 0 has more busy seconds (5 against 1), which
    // makes its status the oldest and the only "Busy" one.
    for (int i = 0; i < 6; ++i) {
        collector.StreamStarted();
        collector.StreamEnded(
            i % 2 ? "Host A" : "Host " + std::to_string(i), 10 * (i + 1), i == 0 ? 5 : 0, 1, 0);
    }
    for (int i = 0; i < 6; ++i)
        collector.AddCameraStats("Model", "S" + std::to_string(i), i == 5, 30, 1920, 1080);
    // S3 is already listed, so these calls update its entry and move it behind S5: S1, S2, S4, S5,
    // S3. The wireless S5 therefore ends up at index 3.
    collector.AddCameraStats("Model", "S3", false, 60, 1280, 720);
    collector.AddCameraStats("Model", "S3", false, 30, 1280, 720);

    const APIResponse stats = Stats(collector);
    EXPECT_EQ(stats.analytics().status_screen_history_size(), 5);
    EXPECT_EQ(
        stats.analytics().status_screen_history(0), APIAnalytics::DISCONNECTED); // the one "Busy" dropped
    // "Host A" ended streams of 20, 40 and 60 seconds; hosts 0, 2 and 4 once each.
    ASSERT_EQ(stats.stream_requests_size(), 4);
    EXPECT_EQ(stats.stream_requests(3).host_description(), "Host A");
    EXPECT_EQ(stats.stream_requests(3).total_stream_duration(), 120);
    EXPECT_EQ(stats.stream_requests(0).host_description(), "Host 0");

    ASSERT_EQ(stats.cameras_size(), 5);
    EXPECT_EQ(stats.cameras(0).serial_number(), "S1"); // S0 dropped by the sixth
    EXPECT_EQ(stats.cameras(3).connection_type(), APICamera::WIRELESS);
    const APICamera& moved = stats.cameras(4);
    EXPECT_EQ(moved.serial_number(), "S3");
    EXPECT_EQ(moved.max_used_fps(), APICamera::FPS_60); // the highest rate reported stays
    EXPECT_EQ(moved.min_used_fps(), APICamera::FPS_30);
    EXPECT_EQ(moved.frame_width(), 1280);
    EXPECT_TRUE(moved.battery_mode());
}

TEST_F(DataCollectorTest, SavedFiguresComeBackButTheRunningCount)
{
    {
        // The inner block destroys this collector before the next one loads the file.
        DataCollector collector;
        collector.StreamStarted();
        collector.StreamStarted();
        collector.StreamEnded("Host", 40, 4, 0, 40);
        collector.AddCameraStats("Model", "1", true, 60, 1024, 576);
    }
    DataCollector reloaded;
    const APIResponse before = FileRecord();
    const APIResponse after = Stats(reloaded);
    // Comparing the serialized bytes covers the figures and both lists at once.
    EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());
    // One stream still ran at the restart: it is not counted again.
    reloaded.StreamStarted();
    // The 2 is the saved peak from before the restart; the single start since then does not raise
    // it.
    EXPECT_EQ(Stats(reloaded).analytics().max_num_simultaneous_channels(), 2);
}

TEST_F(DataCollectorTest, EveryCountedStartEndsHoweverShortTheStream)
{
    DataCollector collector;
    for (int i = 0; i < 3; ++i) {
        collector.StreamStarted();
        collector.StreamEnded("Host", 0, 0, 0, 0);
    }
    const APIAnalytics analytics = Stats(collector).analytics();
    // Had an end of zero seconds not lowered the running count, three rounds would have brought
    // the peak to 3.
    EXPECT_EQ(analytics.max_num_simultaneous_channels(), 1);
    // A stream of zero seconds lowers the running count but is not added to the total.
    EXPECT_EQ(analytics.total_streams(), 0);
    // An end without a start never takes the count below zero.
    collector.StreamEnded("Host", 0, 0, 0, 0);
    collector.StreamStarted();
    EXPECT_EQ(Stats(collector).analytics().max_num_simultaneous_channels(), 1);
}

TEST_F(DataCollectorTest, ClearingRewritesTheFileAndKeepsTheStreamsRunningNow)
{
    DataCollector collector;
    collector.StreamStarted();
    collector.StreamStarted();
    collector.StreamStarted();
    collector.StreamEnded("Host", 30, 0, 0, 0);
    collector.AddCameraStats("Model", "1", false, 30, 640, 360);
    collector.Clear(true);

    const APIResponse cleared = FileRecord();
    EXPECT_EQ(cleared.analytics().total_streams(), 0);
    EXPECT_EQ(cleared.analytics().total_stream_duration(), 0);
    // Three starts less one end leave two streams running, so the peak restarts at 2 rather than
    // 0.
    EXPECT_EQ(cleared.analytics().max_num_simultaneous_channels(), 2);
    EXPECT_EQ(cleared.cameras_size(), 0);
    EXPECT_EQ(cleared.stream_requests_size(), 0);
    collector.StreamEnded("Host", 10, 0, 0, 0);
    collector.StreamEnded("Host", 10, 0, 0, 0);
    collector.StreamStarted();
    // The two ends bring the running count to 0 and the new start to 1, below the peak of 2 kept
    // by Clear.
    EXPECT_EQ(Stats(collector).analytics().max_num_simultaneous_channels(), 2);
}

TEST_F(DataCollectorTest, ACraftedFileIsTakenWithinBounds)
{
    APIResponse record;
    APIAnalytics* analytics = record.mutable_analytics();
    analytics->set_total_streams(-1); // would make the average divide by a negative count
    analytics->set_total_stream_duration(std::numeric_limits<int32_t>::min());
    analytics->set_total_status_duration(std::numeric_limits<int32_t>::max());
    analytics->set_max_num_simultaneous_channels(-5);
    // The single "Busy" at the very end marks which part of the list survives loading.
    for (int i = 0; i < 50; ++i)
        analytics->add_status_screen_history(i == 49 ? APIAnalytics::BUSY : APIAnalytics::DISCONNECTED);
    for (int i = 0; i < 50; ++i)
        record.add_cameras()->set_serial_number(std::to_string(i));
    record.add_stream_requests()->set_host_description("Host");
    WriteRecord(record);

    DataCollector collector;
    collector.StreamStarted();
    collector.StreamEnded("Host", 10, 10, 0, 0);
    const APIResponse stats = Stats(collector);
    EXPECT_EQ(stats.analytics().total_streams(), 1);
    // The negative total is dropped on loading, so only the new stream's 10 seconds remain.
    EXPECT_EQ(stats.analytics().total_stream_duration(), 10);
    // The stream adds 10 status seconds to a total already at the int32 maximum; the sum stays
    // there instead of overflowing.
    EXPECT_EQ(stats.analytics().total_status_duration(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(stats.analytics().max_num_simultaneous_channels(), 1);
    EXPECT_EQ(stats.analytics().status_screen_history_size(), 5);
    // Loading keeps entries 45 to 49; the new stream's status pushes out 45, which moves the
    // planted "Busy" from index 4 to 3.
    EXPECT_EQ(stats.analytics().status_screen_history(3), APIAnalytics::BUSY);
    ASSERT_EQ(stats.cameras_size(), 5);
    EXPECT_EQ(stats.cameras(0).serial_number(), "45");
    ASSERT_EQ(stats.stream_requests_size(), 1);
    // The planted host had no duration; the new stream is added to that entry instead of making a
    // second one.
    EXPECT_EQ(stats.stream_requests(0).total_stream_duration(), 10);
    // What it wrote back reads again.
    EXPECT_EQ(FileRecord().SerializeAsString(), stats.SerializeAsString());
}

TEST_F(DataCollectorTest, UnreadableFilesLeaveTheCollectorEmptyAndTheFileInPlace)
{
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not a record", "\xFF\xFF\xFF\xFF"},
        {"over 16 MiB", std::string((16u << 20) + 1, '\0')},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteFileAtomically(StatsPath(), c.bytes.data(), c.bytes.size()));
        DataCollector collector;
        EXPECT_TRUE(Logged("DataCollector::Load: corrupt file detected")) << c.name;
        EXPECT_EQ(Stats(collector).analytics().total_streams(), 0) << c.name;
        std::string kept;
        ASSERT_EQ(ReadWholeFile(StatsPath(), &kept, c.bytes.size()), 0) << c.name;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, up to
        // 16 MiB each. The collector is still alive here, so the check covers loading and
        // GetStats.
        EXPECT_TRUE(kept == c.bytes) << c.name;
    }
}

} // namespace
