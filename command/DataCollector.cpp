/*
 * Keeps running totals of streams and short lists of recent status screens, cameras and hosts, and
 * carries them to and from one stats file as a serialized APIResponse. Stream and camera events
 * update the fields under the mutex, then write the whole record out through SaveLocked.
 * GetStatsLocked builds the record for callers and for the file alike, and SetStatsLocked is its
 * reverse for loading. Methods ending in Locked expect the mutex to be held already, so one public
 * call can combine several of them in a single critical section.
 */
#include "command/DataCollector.h"

#include "core/AtomicFile.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "core/SaveFolders.h"
#include "core/Utf8.h"
#include "protobuf/MessageBytes.h"

#include <algorithm>
#include <cerrno>
#include <limits>

using qvxapi::APIAnalytics;
using qvxapi::APICamera;
using qvxapi::APIResponse;

namespace {

constexpr const char* kBusy = "Busy";
constexpr const char* kDisconnected = "Disconnected";

// Figures only grow; a crafted file or a long life must not wrap them negative.
int32_t SaturatingAdd(int32_t sum, int32_t value)
{
    // The sum is made in 64 bits so that it cannot overflow before the cap applies: 2147483000
    // plus 1000 gives 2147483647. A negative value counts as zero, so a total never shrinks here.
    const int64_t total = static_cast<int64_t>(sum) + std::max(value, 0);
    return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

int32_t NotNegative(int32_t value)
{
    return std::max(value, 0);
}

int32_t Average(int32_t total, int32_t count)
{
    // Whole seconds, rounded down: 100 seconds over 3 streams give 33. With no streams yet the
    // answer is 0 rather than a division by zero.
    return count > 0 ? static_cast<int32_t>(static_cast<int64_t>(total) / count) : 0;
}

template <typename T> void KeepNewest(std::deque<T>& queue)
{
    // New entries are pushed at the back, so the oldest are at the front: of eight entries the
    // first three go.
    while (queue.size() > DataCollector::kMaxRecords)
        queue.pop_front();
}

std::string StatsFilePath(const std::string& folder)
{
    return folder + "/stats";
}

} // namespace

DataCollector::DataCollector()
{
    Load();
}

void DataCollector::Load()
{
    ScopedLock lock(mutex);
    const std::string folder = GetStatsSaveDirectory();
    if (folder.empty()) {
        Logger::Log("DataCollector::Load: unable to access save directory", kLogError);
        return;
    }
    std::string bytes;
    const int error = ReadWholeFile(StatsFilePath(folder), &bytes, kMaxSavedFileBytes);
    // A file over the size limit is logged as corrupt, other read failures only as a warning.
    // Either way the figures stay as they were.
    if (error == EFBIG) {
        Logger::Log("DataCollector::Load: corrupt file detected", kLogError);
        return;
    }
    if (error != 0) {
        Logger::Log("DataCollector::Load: unable to read file", kLogWarning);
        return;
    }
    // Parsed into a local record first, so a file that fails to parse changes none of the fields.
    APIResponse record;
    if (!ParseMessage(record, bytes.data(), bytes.size())) {
        Logger::Log("DataCollector::Load: corrupt file detected", kLogError);
        return;
    }
    SetStatsLocked(record);
}

bool DataCollector::Save()
{
    ScopedLock lock(mutex);
    return SaveLocked();
}

bool DataCollector::SaveLocked()
{
    const std::string folder = GetStatsSaveDirectory();
    if (folder.empty()) {
        Logger::Log("DataCollector::Save: unable to access save directory", kLogError);
        return false;
    }
    // The file holds the same message GetStats hands out, so a field added to the reports must
    // also be read in SetStatsLocked to survive a restart.
    APIResponse record;
    GetStatsLocked(&record);
    const std::vector<uint8_t> bytes = SerializeMessage(record);
    if (!WriteFileAtomically(StatsFilePath(folder), bytes.data(), bytes.size())) {
        Logger::Log("DataCollector::Save: error opening file", kLogError);
        return false;
    }
    return true;
}

bool DataCollector::Clear(bool save)
{
    ScopedLock lock(mutex);
    ClearLocked();
    // Without a save the result is true and the file keeps its old figures until the next change
    // is saved.
    return !save || SaveLocked();
}

void DataCollector::ClearLocked()
{
    // Running streams still have their StreamEnded to come, so activeChannels is left alone and
    // the peak restarts from it: with two running, a peak of 7 becomes 2.
    maxSimultaneousChannels = activeChannels;
    totalStreams = 0;
    lastStreamDuration = 0;
    totalStreamDuration = 0;
    totalStatusDuration = 0;
    totalWifiStreams = 0;
    totalWirelessStreamDuration = 0;
    statusHistory.clear();
    cameraRecords.clear();
    hostRecords.clear();
}

void DataCollector::GetStats(APIResponse* response)
{
    ScopedLock lock(mutex);
    GetStatsLocked(response);
}

void DataCollector::GetStatsLocked(APIResponse* response) const
{
    // The lists are appended to, so entries already in the response stay in front of these.
    APIAnalytics* analytics = response->mutable_analytics();
    for (const std::string& status : statusHistory)
        analytics->add_status_screen_history(
            status == kBusy ? APIAnalytics::BUSY : APIAnalytics::DISCONNECTED);
    analytics->set_last_stream_duration(lastStreamDuration);
    analytics->set_total_stream_duration(totalStreamDuration);
    analytics->set_avg_stream_duration(Average(totalStreamDuration, totalStreams));
    analytics->set_total_status_duration(totalStatusDuration);
    analytics->set_total_wireless_stream_duration(totalWirelessStreamDuration);
    analytics->set_avg_wireless_stream_duration(Average(totalWirelessStreamDuration, totalWifiStreams));
    analytics->set_max_num_simultaneous_channels(maxSimultaneousChannels);
    // The average is taken as half the peak, rounded down: a peak of 5 gives 2. A peak of 1 is
    // kept as 1, since halving would give 0.
    const int32_t averageChannels = maxSimultaneousChannels == 1 ? 1 : maxSimultaneousChannels / 2;
    analytics->set_avg_num_simultaneous_channels(maxSimultaneousChannels > 0 ? averageChannels : 0);
    analytics->set_total_streams(totalStreams);
    analytics->set_total_wifi_streams(totalWifiStreams);
    analytics->set_uuid(GlobalSettings::GetAnalyticsUuid());

    for (const CameraRecord& record : cameraRecords) {
        APICamera* camera = response->add_cameras();
        camera->set_model_name(record.modelName);
        camera->set_serial_number(record.serialNumber);
        camera->set_lens_model_name("");
        camera->set_lens_serial_number("");
        camera->set_connection_type(record.connection == "USB" ? APICamera::USB : APICamera::WIRELESS);
        camera->set_min_used_fps(APICamera::FPS_30);
        // Only two rates are stored: 30 and below become FPS_30, 31 and above FPS_60. A camera
        // recorded at 24 therefore comes back as 30 after a reload, and one at 50 as 60.
        camera->set_max_used_fps(record.frameRate < 31 ? APICamera::FPS_30 : APICamera::FPS_60);
        camera->set_frame_width(record.frameWidth);
        camera->set_frame_height(record.frameHeight);
        camera->set_battery_mode(true);
    }
    for (const HostRecord& record : hostRecords) {
        qvxapi::APIStreamRequest* host = response->add_stream_requests();
        host->set_host_description(record.hostDescription);
        host->set_host_version("");
        host->set_total_stream_duration(record.streamSeconds);
        host->set_total_status_duration(record.statusSeconds);
    }
}

void DataCollector::SetStats(const APIResponse& response)
{
    ScopedLock lock(mutex);
    SetStatsLocked(response);
}

void DataCollector::SetStatsLocked(const APIResponse& response)
{
    const APIAnalytics& analytics = response.analytics();
    // Negative numbers from the file become 0, which keeps the totals in the range the adding and
    // averaging expect. The stored averages are not read, as GetStatsLocked works them out again
    // from the totals.
    lastStreamDuration = NotNegative(analytics.last_stream_duration());
    totalStreamDuration = NotNegative(analytics.total_stream_duration());
    totalStreams = NotNegative(analytics.total_streams());
    totalStatusDuration = NotNegative(analytics.total_status_duration());
    totalWirelessStreamDuration = NotNegative(analytics.total_wireless_stream_duration());
    totalWifiStreams = NotNegative(analytics.total_wifi_streams());
    maxSimultaneousChannels = NotNegative(analytics.max_num_simultaneous_channels());
    // A status that is neither of the two known values is skipped, so the history holds only kBusy
    // and kDisconnected, the strings GetStatsLocked tells apart.
    for (const int status : analytics.status_screen_history()) {
        if (status == APIAnalytics::BUSY)
            statusHistory.emplace_back(kBusy);
        else if (status == APIAnalytics::DISCONNECTED)
            statusHistory.emplace_back(kDisconnected);
    }
    for (const APICamera& camera : response.cameras()) {
        cameraRecords.push_back({camera.model_name(), camera.serial_number(),
            camera.connection_type() == APICamera::USB ? "USB" : "WiFi",
            camera.max_used_fps() == APICamera::FPS_60 ? 60 : 30, NotNegative(camera.frame_width()),
            NotNegative(camera.frame_height())});
    }
    for (const qvxapi::APIStreamRequest& host : response.stream_requests()) {
        // Cleaned the same way as in AddHostStatsLocked, so a loaded host matches the same host
        // when it streams again.
        hostRecords.push_back({MakeValidUtf8(host.host_description()),
            NotNegative(host.total_stream_duration()), NotNegative(host.total_status_duration())});
    }
    // The service never writes more than five of each; a longer file was not ours.
    KeepNewest(statusHistory);
    KeepNewest(cameraRecords);
    KeepNewest(hostRecords);
}

void DataCollector::StreamStarted()
{
    ScopedLock lock(mutex);
    activeChannels = SaturatingAdd(activeChannels, 1);
    // The running count itself is not part of the saved record, so the file is written only when
    // the peak rises: with a peak of 3, the fourth simultaneous stream saves and the second does
    // not.
    if (activeChannels > maxSimultaneousChannels) {
        maxSimultaneousChannels = activeChannels;
        SaveLocked();
    }
}

void DataCollector::StreamEnded(const std::string& host, int32_t streamSeconds, int32_t busySeconds,
    int32_t noDeviceSeconds, int32_t wifiSeconds)
{
    ScopedLock lock(mutex);
    // Lowered before the early return below, so that a stream too short to count still gives back
    // its place. The floor of 0 keeps an end without a start from making the count negative.
    activeChannels = std::max(activeChannels - 1, 0);
    if (streamSeconds <= 0)
        return;
    totalStreams = SaturatingAdd(totalStreams, 1);
    lastStreamDuration = streamSeconds;
    totalStreamDuration = SaturatingAdd(totalStreamDuration, streamSeconds);

    int32_t statusSeconds = 0;
    if (busySeconds > 0 || noDeviceSeconds > 0) {
        // Only the longer of the two screens is counted, and a tie goes to busy. With 4 busy
        // seconds and 9 without a device, 9 seconds are added and the history gains Disconnected;
        // with 5 and 5, 5 seconds and Busy.
        const bool disconnected = busySeconds < noDeviceSeconds;
        statusSeconds = disconnected ? noDeviceSeconds : busySeconds;
        totalStatusDuration = SaturatingAdd(totalStatusDuration, statusSeconds);
        if (statusHistory.size() >= kMaxRecords)
            statusHistory.pop_front();
        statusHistory.emplace_back(disconnected ? kDisconnected : kBusy);
    }
    // Wi-Fi streams have their own count, because the wireless average divides by it and not by
    // all streams.
    if (wifiSeconds > 0) {
        totalWifiStreams = SaturatingAdd(totalWifiStreams, 1);
        totalWirelessStreamDuration = SaturatingAdd(totalWirelessStreamDuration, wifiSeconds);
    }
    // The host receives the seconds of the longer screen only, the same number added to the total
    // above, or 0 when no screen was shown. The save that follows covers both updates.
    AddHostStatsLocked(host, streamSeconds, statusSeconds);
    SaveLocked();
}

void DataCollector::AddHostStats(const std::string& host, int32_t streamSeconds, int32_t statusSeconds)
{
    ScopedLock lock(mutex);
    AddHostStatsLocked(host, streamSeconds, statusSeconds);
    SaveLocked();
}

void DataCollector::AddHostStatsLocked(const std::string& host, int32_t streamSeconds, int32_t statusSeconds)
{
    // The name is cleaned before the search, because the stored names are clean too and a raw one
    // might not match its own entry.
    HostRecord record{MakeValidUtf8(host), NotNegative(streamSeconds), NotNegative(statusSeconds)};
    const auto found = std::find_if(hostRecords.begin(), hostRecords.end(),
        [&](const HostRecord& held) { return held.hostDescription == record.hostDescription; });
    if (found != hostRecords.end()) {
        record.streamSeconds = SaturatingAdd(record.streamSeconds, found->streamSeconds);
        record.statusSeconds = SaturatingAdd(record.statusSeconds, found->statusSeconds);
        // The old entry is removed and the merged one goes to the back, so a returning host counts
        // as newest and the list does not grow. Its seconds must be read before the erase, which
        // invalidates the iterator. For example, 40 stored seconds and 60 new ones become 100.
        hostRecords.erase(found);
    } else if (hostRecords.size() >= kMaxRecords) {
        // Only a new host pushes out the oldest, and only when five are held.
        hostRecords.pop_front();
    }
    hostRecords.push_back(std::move(record));
}

void DataCollector::AddCameraStats(const std::string& model, const std::string& serial, bool wireless,
    int32_t frameRate, int32_t width, int32_t height)
{
    ScopedLock lock(mutex);
    CameraRecord record{
        MakeValidUtf8(model), MakeValidUtf8(serial), wireless ? "WiFi" : "USB", frameRate, width, height};
    const auto found
        = std::find_if(cameraRecords.begin(), cameraRecords.end(), [&](const CameraRecord& held) {
              // Model and serial number together identify a camera, so two of the same model with
              // different serials have separate entries.
              return held.modelName == record.modelName && held.serialNumber == record.serialNumber;
          });
    if (found != cameraRecords.end()) {
        // The highest rate seen is kept, while connection and frame size come from the latest use:
        // 60 followed by 30 stays 60. As with hosts, the camera moves to the newest place.
        record.frameRate = std::max(record.frameRate, found->frameRate);
        cameraRecords.erase(found);
    } else if (cameraRecords.size() >= kMaxRecords) {
        cameraRecords.pop_front();
    }
    cameraRecords.push_back(std::move(record));
    SaveLocked();
}
