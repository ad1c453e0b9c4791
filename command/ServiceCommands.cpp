// The service and global settings commands of the command manager.
#include "command/APICommandManager.h"
#include "command/Validation.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/MessagePort.h"
#include "core/PortClient.h"
#include "core/PortNames.h"
#include "core/SaveFolders.h"

#include <chrono>
#include <filesystem>
#include <string>

using qvxapi::APICommand;
using qvxapi::APIGlobalSettings;
using qvxapi::APIResponse;

namespace {

// The pairing service is asked once; an absent or stalled one must not hold the command port.
constexpr std::chrono::milliseconds kPairingLimit{5000};

// A delete that reports failure for a file that was never there still leaves nothing behind.
bool Gone(bool deleted, const std::string& path)
{
    // The error_code overload keeps exists from throwing. With deleted false, a missing file gives
    // true, a file still present gives false, and a failed lookup gives false because nothing is
    // proven. An empty path means the folder is unknown, so it cannot turn a failed delete into a
    // success.
    std::error_code error;
    return deleted || (!path.empty() && !std::filesystem::exists(path, error) && !error);
}

// Sends one command to the pairing port and waits at most kPairingLimit, 5000 ms, for the
// exchange. False means the exchange did not succeed; the caller logs that and carries on.
bool ClearPairingHistory()
{
    MessagePort port;
    SetRemotePortName(&port, PortName(PortKind::kPairingCommand));
    APICommand command;
    command.set_command_type(APICommand::CAMERA_CLEAR_PAIRED_HISTORY);
    APIResponse reply;
    return SendAPICommandWithin(&port, &command, &reply, kPairingLimit);
}

const char* EnabledText(bool enabled)
{
    return enabled ? "enabled" : "disabled";
}

// Both sides must match: 1280 by 720 gives W1280_H720, while 1280 by 1080 gives SIZE_UNSPECIFIED.
// The getter does not treat an unlisted size as an error.
APIGlobalSettings::StreamSize StreamSizeOf(int32_t width, int32_t height)
{
    if (width == 640 && height == 360)
        return APIGlobalSettings::W640_H360;
    if (width == 1280 && height == 720)
        return APIGlobalSettings::W1280_H720;
    if (width == 1920 && height == 1080)
        return APIGlobalSettings::W1920_H1080;
    return APIGlobalSettings::SIZE_UNSPECIFIED;
}

// For the log only. Any number other than 1 reads as Direct, so the text cannot reveal an
// unexpected stored value.
const char* TransitionText(int32_t transition)
{
    return transition == 1 ? "CrossFade" : "Direct";
}

const char* OptimizationText(int32_t mode)
{
    return mode == 1 ? "FrameRate" : "PictureQuality";
}

const char* SourceResolutionText(int32_t resolution)
{
    // The numbers match those StoreGlobalSettings writes: 0, 1 and 2. The default covers 1 and
    // also any number out of range.
    switch (resolution) {
    case 0:
        return "AlwaysUseLowRes";
    case 2:
        return "NeverUseLowRes";
    default:
        return "UseLowResForWiFi";
    }
}

const char* LogLevelText(int32_t level)
{
    static const char* const kNames[] = {"None", "Error", "Warning", "Info", "Debug"};
    // The range check comes before the index, so level 4 gives Debug while 5 or -1 gives None
    // without reading outside the array.
    return level >= 0 && level <= 4 ? kNames[level] : "None";
}

// The stored value of each enum field; every value outside the table stores the default.
// All nine are stored first and saved once, so that no crash can leave a file
// that mixes two commands' values. Returns the optimisation mode stored, which
// the getter never reports.
int32_t StoreGlobalSettings(const APIGlobalSettings& settings)
{
    // The false passed to each setter holds back the write, leaving the file to the single Save at
    // the end. A setter added here needs the same argument to keep that rule.
    GlobalSettings::SetSyncCameraTimeOnRecord(settings.synccameratimeonrecord(), false);
    switch (settings.stream_size()) {
    case APIGlobalSettings::W640_H360:
        GlobalSettings::SetStreamSize(640, 360, false);
        break;
    case APIGlobalSettings::W1920_H1080:
        GlobalSettings::SetStreamSize(1920, 1080, false);
        break;
    // W1280_H720 has no case of its own: it lands here with unspecified and custom sizes, and all
    // of them store 1280 by 720.
    default:
        GlobalSettings::SetStreamSize(1280, 720, false);
        break;
    }
    GlobalSettings::SetStreamFps(settings.stream_fps() == APIGlobalSettings::FPS_60 ? 60 : 30, false);
    // 20 is the default, so PREVIEW_FPS_20 and any unknown value both leave it in place.
    int32_t previewFps = 20;
    if (settings.preview_fps() == APIGlobalSettings::PREVIEW_FPS_10)
        previewFps = 10;
    else if (settings.preview_fps() == APIGlobalSettings::PREVIEW_FPS_30)
        previewFps = 30;
    GlobalSettings::SetPreviewFps(previewFps, false);
    GlobalSettings::SetTransition(
        settings.stream_transition_type() == APIGlobalSettings::CROSS_FADE ? 1 : 0, false);
    // The length is stored as given, with no limit applied at this point; the command handler runs
    // ValidateGlobalSettings before coming here.
    GlobalSettings::SetTransitionLength(settings.transition_length(), false);
    const int32_t optimizationMode = settings.optimization_mode() == APIGlobalSettings::FRAME_RATE ? 1 : 0;
    GlobalSettings::SetOptimizationMode(optimizationMode, false);
    // 1 stands for low resolution on WiFi and is kept unless one of the other two choices is
    // named.
    int32_t resolution = 1;
    if (settings.source_resolution() == APIGlobalSettings::ALWAYS_USE_LOW_RES)
        resolution = 0;
    else if (settings.source_resolution() == APIGlobalSettings::NEVER_USE_LOW_RES)
        resolution = 2;
    GlobalSettings::SetSourceResolution(resolution, false);
    const int level = settings.log_level();
    // Levels 0 to 4 are stored as they are; 7 or -1 would store 0, which the log shows as None.
    GlobalSettings::SetLogLevel(level >= 0 && level <= 4 ? level : 0, false);
    GlobalSettings::Save();
    return optimizationMode;
}

// Reads the values back through the getters, so the log shows what was stored and not what was
// asked for. That is why it must run after StoreGlobalSettings. The optimization mode alone is
// passed in by the caller.
void LogStoredGlobalSettings(int32_t optimizationMode)
{
    const std::string prefix = "SetGlobalSettings: ";
    auto info = [&](const std::string& text) { Logger::Log(prefix + text, kLogInfo); };
    info(std::string("sync camera time on record is ")
        + EnabledText(GlobalSettings::GetSyncCameraTimeOnRecord()));
    info("stream size set to " + std::to_string(GlobalSettings::GetStreamWidth()) + "x"
        + std::to_string(GlobalSettings::GetStreamHeight()));
    info("stream fps set to " + std::to_string(GlobalSettings::GetStreamFps()));
    info("preview fps set to " + std::to_string(GlobalSettings::GetPreviewFps()));
    info(std::string("stream transition type set to ") + TransitionText(GlobalSettings::GetTransition()));
    info("stream transition length set to " + std::to_string(GlobalSettings::GetTransitionLength()));
    info(std::string("optimization mode set to ") + OptimizationText(optimizationMode));
    info(std::string("source resolution set to ")
        + SourceResolutionText(GlobalSettings::GetSourceResolution()));
    info(std::string("log level set to ") + LogLevelText(GlobalSettings::GetLogLevel()));
}

} // namespace

// Translates the stored numbers back into the command's enums, the reverse of StoreGlobalSettings.
// An unexpected number in one of the checked fields ends the method with an error, and the fields
// filled before that point stay in the response.
void APICommandManager::GetGlobalSettings(APICommand&, APIResponse& response)
{
    APIGlobalSettings* settings = response.mutable_global_settings();
    const bool headless = GlobalSettings::IsHeadlessMode();
    settings->set_headlessmodeenabled(headless);
    // Headless mode reports its own width and height with the size CUSTOM; otherwise the size must
    // be one of the three listed pairs to get a name.
    if (headless) {
        settings->set_stream_size(APIGlobalSettings::CUSTOM);
        settings->set_custom_stream_width(GlobalSettings::GetHeadlessStreamWidth());
        settings->set_custom_stream_height(GlobalSettings::GetHeadlessStreamHeight());
    } else {
        settings->set_stream_size(
            StreamSizeOf(GlobalSettings::GetStreamWidth(), GlobalSettings::GetStreamHeight()));
    }

    // Logs the reason and sets the error code. It returns nothing, so a case can write "return
    // fail(...)" to leave the handler in one statement, before the success code at the end is
    // reached.
    auto fail = [&](const char* warning) {
        Logger::Log(std::string("GetGlobalSettings: ") + warning, kLogWarning);
        response.set_response_code(APIResponse::ERROR);
    };
    switch (GlobalSettings::GetStreamFps()) {
    case 30:
        settings->set_stream_fps(APIGlobalSettings::FPS_30);
        break;
    case 60:
        settings->set_stream_fps(APIGlobalSettings::FPS_60);
        break;
    default:
        return fail("unexpected fps setting");
    }
    settings->set_synccameratimeonrecord(GlobalSettings::GetSyncCameraTimeOnRecord());
    switch (GlobalSettings::GetPreviewFps()) {
    case 10:
        settings->set_preview_fps(APIGlobalSettings::PREVIEW_FPS_10);
        break;
    case 20:
        settings->set_preview_fps(APIGlobalSettings::PREVIEW_FPS_20);
        break;
    case 30:
        settings->set_preview_fps(APIGlobalSettings::PREVIEW_FPS_30);
        break;
    default:
        return fail("unexpected preview fps setting");
    }
    switch (GlobalSettings::GetTransition()) {
    case 0:
        settings->set_stream_transition_type(APIGlobalSettings::DIRECT);
        break;
    case 1:
        settings->set_stream_transition_type(APIGlobalSettings::CROSS_FADE);
        break;
    default:
        return fail("unexpected stream transition type");
    }
    settings->set_transition_length(GlobalSettings::GetTransitionLength());
    // A fixed value: the stored mode is not consulted, so a client that set FRAME_RATE still reads
    // PICTURE_QUALITY.
    settings->set_optimization_mode(APIGlobalSettings::PICTURE_QUALITY);
    switch (GlobalSettings::GetSourceResolution()) {
    case 0:
        settings->set_source_resolution(APIGlobalSettings::ALWAYS_USE_LOW_RES);
        break;
    case 1:
        settings->set_source_resolution(APIGlobalSettings::USE_LOW_RES_FOR_WIFI);
        break;
    case 2:
        settings->set_source_resolution(APIGlobalSettings::NEVER_USE_LOW_RES);
        break;
    default:
        return fail("unexpected source resolution");
    }
    const int32_t level = GlobalSettings::GetLogLevel();
    // The cast is made only for 1 to 4. Level 0 and anything out of range become LOG_LEVEL_NONE,
    // so a bad level does not fail the command as a bad fps does.
    settings->set_log_level(level >= 1 && level <= 4 ? static_cast<APIGlobalSettings::LogLevel>(level)
                                                     : APIGlobalSettings::LOG_LEVEL_NONE);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::SetGlobalSettings(APICommand& command, APIResponse& response)
{
    // A rejected command returns before any setter runs, so the stored settings remain as they
    // were.
    if (!ValidateGlobalSettings(&command)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    // The inner call finishes first: it stores and saves, then its returned mode is handed to the
    // logging.
    LogStoredGlobalSettings(StoreGlobalSettings(command.global_settings()));
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::LogMessage(APICommand& command, APIResponse& response)
{
    Logger::Log(command.log_message(), kLogInfo);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::ServiceShutdown(APICommand&, APIResponse& response)
{
    // Runs before the code is set, so success is reported only once Shutdown has returned.
    Shutdown(true);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::ServiceLoad(APICommand&, APIResponse& response)
{
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::SaveAll(APICommand&, APIResponse& response)
{
    // Each save runs whatever the others gave; each logs its own failure.
    bool saved = inputStreamManager.SaveInputStreams();
    // The call stands to the left of &&. With saved first, an earlier false would short-circuit
    // and skip this save. If only the cameras fail, devices and scenes are still saved and the
    // answer is ERROR.
    saved = cameraManager.SaveCameras() && saved;
    saved = captureDeviceManager.SaveDevices() && saved;
    saved = sceneManager.SaveScenes() && saved;
    response.set_response_code(saved ? APIResponse::SUCCESS : APIResponse::ERROR);
}

// Stops the activity first, then deletes group by group. As in SaveAll, each call precedes cleared
// in its expression, so one failure does not keep the later deletions from running, but it does
// turn the final answer into ERROR.
void APICommandManager::ClearAllSaves(APICommand&, APIResponse& response)
{
    // Nothing may write a file while the files go.
    StopAll(true, true);
    bool cleared = inputStreamManager.DeleteAllInputStreamFiles();
    const std::string cameraFolder = GetCameraSaveDirectory();
    // A delete that reports failure still counts as done if Gone finds no file at the path. With
    // no save folder the path is empty, and then only the delete's own result counts.
    cleared = Gone(cameraManager.DeleteCameras(),
                  cameraFolder.empty() ? "" : CameraManager::FilePath(cameraFolder))
        && cleared;
    const std::string deviceFolder = GetDeviceSaveDirectory();
    cleared = Gone(captureDeviceManager.DeleteDevices(),
                  deviceFolder.empty() ? "" : CaptureDeviceManager::FilePath(deviceFolder))
        && cleared;
    cleared = sceneManager.DeleteAllSceneFiles() && cleared;
    cleared = dataCollector.Clear(true) && cleared;
    cleared = GlobalSettings::DeleteConfigFile() && cleared;
    // A failure here is logged but leaves cleared alone: the pairing history is held by another
    // service, and its absence does not make the command fail.
    if (!ClearPairingHistory())
        Logger::Log("ClearAllSaves: error clearing pairing history", kLogError);
    response.set_response_code(cleared ? APIResponse::SUCCESS : APIResponse::ERROR);
}

void APICommandManager::TestAvailabilitySwitch(APICommand& command, APIResponse& response)
{
    // Six command types share this handler, two for each feature. Within a pair, the enabling type
    // compares equal and passes true; its partner passes false.
    switch (command.command_type()) {
    case APICommand::TEST_ENABLE_GAZE_CORRECTION_AVAILABILITY:
    case APICommand::TEST_DISABLE_GAZE_CORRECTION_AVAILABILITY:
        EnableGazeCorrectionAvailability(
            command.command_type() == APICommand::TEST_ENABLE_GAZE_CORRECTION_AVAILABILITY);
        break;
    case APICommand::TEST_ENABLE_BACKGROUND_BLUR_AVAILABILITY:
    case APICommand::TEST_DISABLE_BACKGROUND_BLUR_AVAILABILITY:
        EnableBackgroundBlurAvailability(
            command.command_type() == APICommand::TEST_ENABLE_BACKGROUND_BLUR_AVAILABILITY);
        break;
    // Takes both camera settings commands. Any other type routed here would also land in this
    // branch and switch camera settings availability off, so a new pair needs its own case above.
    default:
        EnableCameraSettingsAvailability(
            command.command_type() == APICommand::TEST_ENABLE_CAMERA_SETTINGS_AVAILABILITY);
        break;
    }
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::EnableGazeCorrectionAvailability(bool enable)
{
    GlobalSettings::SetGazeCorrectionAvailable(enable);
    Logger::Log(std::string("EnableGazeCorrectionAvailability: ") + EnabledText(enable), kLogInfo);
}

void APICommandManager::EnableBackgroundBlurAvailability(bool enable)
{
    GlobalSettings::SetBackgroundBlurAvailable(enable);
    Logger::Log(std::string("EnableBackgroundBlurAvailability: ") + EnabledText(enable), kLogInfo);
}

void APICommandManager::EnableCameraSettingsAvailability(bool enable)
{
    GlobalSettings::SetCameraSettingsAvailable(enable);
    Logger::Log(std::string("EnableCameraSettingsAvailability: ") + EnabledText(enable), kLogInfo);
}

void APICommandManager::AddServiceCommands(HandlerTable& table)
{
    using M = APICommandManager;
    // The six test types all point to one handler, which looks at the command type again to tell
    // them apart. The remaining types have a handler each.
    table.insert({
        {APICommand::TEST_ENABLE_GAZE_CORRECTION_AVAILABILITY, &M::TestAvailabilitySwitch},
        {APICommand::TEST_DISABLE_GAZE_CORRECTION_AVAILABILITY, &M::TestAvailabilitySwitch},
        {APICommand::TEST_ENABLE_BACKGROUND_BLUR_AVAILABILITY, &M::TestAvailabilitySwitch},
        {APICommand::TEST_DISABLE_BACKGROUND_BLUR_AVAILABILITY, &M::TestAvailabilitySwitch},
        {APICommand::TEST_ENABLE_CAMERA_SETTINGS_AVAILABILITY, &M::TestAvailabilitySwitch},
        {APICommand::TEST_DISABLE_CAMERA_SETTINGS_AVAILABILITY, &M::TestAvailabilitySwitch},
        {APICommand::GLOBAL_SETTINGS_GET, &M::GetGlobalSettings},
        {APICommand::GLOBAL_SETTINGS_SET, &M::SetGlobalSettings},
        {APICommand::SERVICE_SHUTDOWN, &M::ServiceShutdown},
        {APICommand::SERVICE_LOG_MESSAGE, &M::LogMessage},
        {APICommand::SERVICE_LOAD, &M::ServiceLoad},
        {APICommand::SERVICE_SAVE, &M::SaveAll},
        {APICommand::SERVICE_CLEAR_SAVES, &M::ClearAllSaves},
    });
}
