// The usage statistics: host streams and their lengths, status-screen and
// Wi-Fi seconds, the most streams at once, and the last five status screens,
// cameras and hosts. Held by the command manager; every change is written to
// "Stats/stats" at once, and the file is read back when the service starts.
#pragma once

#include "platform/Mutex.h"
#include "protobuf/QVXServiceAPI.h"

#include <cstdint>
#include <deque>
#include <string>

class DataCollector {
public:
    static constexpr size_t kMaxRecords = 5;

    // Loads the statistics file.
    DataCollector();
    DataCollector(const DataCollector&) = delete;
    DataCollector& operator=(const DataCollector&) = delete;
    ~DataCollector() = default;

    void Load() EXCLUDES(mutex);
    // False, with the figures kept in memory and the old file intact, when the
    // file could not be written.
    bool Save() EXCLUDES(mutex);
    // Zeroes the figures and empties the lists. Streams running now stay
    // counted, and the most streams at once becomes their number. False when
    // the save was asked for and failed.
    bool Clear(bool save) EXCLUDES(mutex);

    // Fills analytics, cameras and stream_requests of `response`.
    void GetStats(qvxapi::APIResponse* response) EXCLUDES(mutex);
    // Takes the figures of a loaded record (called on an empty collector).
    void SetStats(const qvxapi::APIResponse& response) EXCLUDES(mutex);

    void StreamStarted() EXCLUDES(mutex);
    // Every counted start ends here, however short the stream: a stream of no
    // whole second only leaves the running count.
    void StreamEnded(const std::string& host, int32_t streamSeconds, int32_t busySeconds,
        int32_t noDeviceSeconds, int32_t wifiSeconds) EXCLUDES(mutex);
    void AddHostStats(const std::string& host, int32_t streamSeconds, int32_t statusSeconds) EXCLUDES(mutex);
    void AddCameraStats(const std::string& model, const std::string& serial, bool wireless, int32_t frameRate,
        int32_t width, int32_t height) EXCLUDES(mutex);

private:
    struct CameraRecord {
        std::string modelName;
        std::string serialNumber;
        std::string connection; // "USB" or "WiFi"
        int32_t frameRate = 0;
        int32_t frameWidth = 0;
        int32_t frameHeight = 0;
    };
    struct HostRecord {
        std::string hostDescription;
        int32_t streamSeconds = 0;
        int32_t statusSeconds = 0;
    };

    // The unlocked forms; each public operation runs whole under `mutex`.
    bool SaveLocked() REQUIRES(mutex);
    void ClearLocked() REQUIRES(mutex);
    void GetStatsLocked(qvxapi::APIResponse* response) const REQUIRES(mutex);
    void SetStatsLocked(const qvxapi::APIResponse& response) REQUIRES(mutex);
    void AddHostStatsLocked(const std::string& host, int32_t streamSeconds, int32_t statusSeconds)
        REQUIRES(mutex);

    Mutex mutex;
    int32_t activeChannels GUARDED_BY(mutex) = 0;
    int32_t maxSimultaneousChannels GUARDED_BY(mutex) = 0;
    int32_t totalStreams GUARDED_BY(mutex) = 0;
    int32_t lastStreamDuration GUARDED_BY(mutex) = 0;
    int32_t totalStreamDuration GUARDED_BY(mutex) = 0;
    int32_t totalStatusDuration GUARDED_BY(mutex) = 0;
    std::deque<std::string> statusHistory GUARDED_BY(mutex);
    int32_t totalWifiStreams GUARDED_BY(mutex) = 0;
    int32_t totalWirelessStreamDuration GUARDED_BY(mutex) = 0;
    std::deque<CameraRecord> cameraRecords GUARDED_BY(mutex);
    std::deque<HostRecord> hostRecords GUARDED_BY(mutex);
};
