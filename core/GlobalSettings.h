// The service-wide settings: video size and rates, scene transition, live-view
// resolution policy, log level, the host-application name map and the unsaved
// switches (headless mode, feature availability). Process-wide static state;
// the file settings live in "config.plist" in the service's folder.
#pragma once

#include <cstdint>
#include <string>

class GlobalSettings {
public:
    GlobalSettings() = delete;

    // Setters of file settings return true when they took the value; with
    // `saveNow` a taken value is written to "config.plist" at once. A refused
    // value changes and saves nothing.

    static int32_t GetStreamWidth();
    static int32_t GetStreamHeight();
    // Takes exactly 640 x 360, 1280 x 720 or 1920 x 1080.
    static bool SetStreamSize(int32_t width, int32_t height, bool saveNow);

    static int32_t GetHeadlessStreamWidth();
    static int32_t GetHeadlessStreamHeight();
    // Takes any size above 0 x 0, stored as the smallest headless size that holds it.
    static bool SetHeadlessStreamSize(int32_t width, int32_t height, bool saveNow);

    static int32_t GetStreamFps();
    // Takes 30 or 60.
    static bool SetStreamFps(int32_t fps, bool saveNow);

    static bool GetSyncCameraTimeOnRecord();
    static bool SetSyncCameraTimeOnRecord(bool sync, bool saveNow);

    static int32_t GetPreviewFps();
    // Takes 10, 20 or 30.
    static bool SetPreviewFps(int32_t fps, bool saveNow);

    // 0 direct, 1 cross-fade; any value is taken (Load clamps).
    static int32_t GetTransition();
    static bool SetTransition(int32_t transition, bool saveNow);

    static int32_t GetTransitionLength();
    // Takes 0 to 10000 ms.
    static bool SetTransitionLength(int32_t lengthMs, bool saveNow);

    // Always 0 (picture quality): the frame-rate mode is not offered.
    static int32_t GetOptimizationMode();
    static bool SetOptimizationMode(int32_t mode, bool saveNow);

    // 0 always low live-view resolution, 1 for Wi-Fi cameras only, 2 never;
    // any value is taken (Load clamps).
    static int32_t GetSourceResolution();
    static bool SetSourceResolution(int32_t resolution, bool saveNow);

    // 0 none, 1 error, 2 warning, 3 info, 4 debug; any value is taken (Load clamps).
    static int32_t GetLogLevel();
    static bool SetLogLevel(int32_t level, bool saveNow);

    // The display name of a host application's process name; empty when unknown.
    static std::string GetAppName(const std::string& processName);

    static bool IsHeadlessMode();
    static void SetHeadlessMode(bool headless);
    static bool IsGazeCorrectionAvailable();
    static void SetGazeCorrectionAvailable(bool available);
    static bool IsBackgroundBlurAvailable();
    static void SetBackgroundBlurAvailable(bool available);
    static bool IsCameraSettingsAvailable();
    static void SetCameraSettingsAvailable(bool available);

    static std::string GetAnalyticsUuid();

    // Reads "config.plist" once at start; missing keys read as 0.
    static void Load();
    // Reads the log level alone and touches no file: for a process that
    // leaves the folder to the service already running there.
    static void LoadLogLevel();
    // Writes every file setting into "config.plist", keeping every other key of
    // the file. False when the folder cannot be made, the existing file is not
    // a dictionary (it is then left untouched) or the write fails.
    static bool Save();
    static bool SaveConfigFile();
    // Takes the file settings out of "config.plist", and removes the file
    // when nothing else is left in it; the host-name map and keys of others
    // stay, and so do the values in memory. False when they could not be
    // taken out.
    static bool DeleteConfigFile();

private:
    static void LoadConfigFile();
    static bool SaveIf(bool taken, bool saveNow);
};
