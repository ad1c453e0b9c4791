// How the camera code reads time and waits: a steady millisecond clock and a
// sleep, both replaceable so that tests run the camera's seconds-long waits in
// milliseconds. The CameraManager owns one; its cameras and their threads use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

struct CameraTiming {
    // A live-view download running longer than this is stuck.
    static constexpr int32_t kStuckDownloadMs = 3000;
    // Setting changes are reloaded once no change came for this long...
    static constexpr int32_t kSettingQuietMs = 500;
    // ...or at the latest this long after the oldest change not reloaded yet.
    static constexpr int32_t kSettingLatestMs = 2000;
    // Status images and rate log lines come once a second.
    static constexpr int32_t kStatusImageMs = 1000;
    static constexpr int32_t kRateLogMs = 1000;
    // WaitForFrameSize looks this often, this far apart.
    static constexpr int32_t kFrameSizeLooks = 40;
    static constexpr int32_t kFrameSizeLookMs = 250;
    // A hold of the camera-busy state stops counting after this long, so a
    // live-view start that never completes cannot pause live view for good.
    static constexpr int32_t kCameraBusyLimitMs = 5000;
    // Setting a busy flag waits this often, this far apart, for streaming cameras to pause.
    static constexpr int32_t kStreamingWaits = 10;
    static constexpr int32_t kStreamingWaitMs = 100;
    // The longest single sleep of a camera thread, so that it stops promptly.
    static constexpr int32_t kSliceMs = 100;

    // Milliseconds on a steady scale; the steady clock unless replaced.
    std::function<int64_t()> nowMs;
    // Sleeps at least 1 ms; SleepMs unless replaced.
    std::function<void(int32_t ms)> sleepMs;

    int64_t Now() const;
    void Sleep(int32_t ms) const;
    // Sleeps `ms` in slices of at most kSliceMs; returns early once `running` is false.
    void SleepWhile(int32_t ms, const std::atomic<bool>& running) const;
    // Sleeps until `targetMs` after `startMs` (at least 1 ms), in slices as above.
    void SleepUntil(int64_t startMs, int32_t targetMs, const std::atomic<bool>& running) const;
};
