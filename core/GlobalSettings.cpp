/*
 * Holds the service's settings in process-wide atomics and keeps some of them in a property list
 * file. Load starts from built-in values and passes what the file holds through the same setters
 * that other callers use, with saving turned off. A setter given `saveNow` stores its value and
 * then writes the whole set through SaveConfigFile, which reads the existing file first so that
 * keys it does not manage survive. Saving and deleting share `saveMutex` and the table
 * `kFileSettings`. The application names are filled by Load alone and read without a lock, so Load
 * must come before other threads ask for them.
 */
#include "core/GlobalSettings.h"

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "core/SaveFolders.h"
#include "platform/Mutex.h"
#include "platform/PropertyList.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <system_error>

namespace {

constexpr const char* kConfigFileName = "config.plist";
constexpr const char* kAppNameMapKey = "AppNameMap";

struct Size {
    int32_t width;
    int32_t height;
};

// Searched in order: the first size that holds the request is taken.
constexpr Size kHeadlessSizes[] = {
    {640, 360},
    {1024, 576},
    {1280, 720},
    {1600, 900},
    {1920, 1080},
    {2560, 1440},
    {3840, 2160},
};

// These values hold until Load or a setter changes them, and also afterwards wherever a setter
// refuses what the file says. constinit has them ready before any dynamic initialisation runs.
constinit std::atomic<int32_t> streamWidth{1280};
constinit std::atomic<int32_t> streamHeight{720};
constinit std::atomic<int32_t> headlessStreamWidth{1024};
constinit std::atomic<int32_t> headlessStreamHeight{576};
constinit std::atomic<int32_t> streamFps{30};
constinit std::atomic<bool> syncCameraTimeOnRecord{false};
constinit std::atomic<int32_t> previewFps{20};
constinit std::atomic<int32_t> transition{0};
constinit std::atomic<int32_t> transitionLength{1000};
constinit std::atomic<int32_t> optimizationMode{0};
constinit std::atomic<int32_t> sourceResolution{1};
constinit std::atomic<int32_t> logLevel{0};
// True until SetHeadlessMode says otherwise, and neither loaded nor saved; until then
// Event::SendCommand sends nothing. The availability flags below are not in the file either.
constinit std::atomic<bool> headlessMode{true};
constinit std::atomic<bool> gazeCorrectionAvailable{false};
constinit std::atomic<bool> backgroundBlurAvailable{false};
constinit std::atomic<bool> cameraSettingsAvailable{true};

// One save at a time, each reading the values inside the lock: the last save
// to run never writes values older than the last setter's.
constinit Mutex saveMutex;

using NameMap = std::map<std::string, std::string>;

// Written only by Load, before the command port opens; read afterwards.
NameMap& AppNameMap()
{
    // Built at the first call, so it does not depend on the order in which static objects are
    // initialised.
    static NameMap map;
    return map;
}

const NameMap& DefaultAppNames()
{
    // The keys are compared with process names exactly, including case, spaces and a cut-off
    // ending, so they must stay as they are spelled here.
    static const NameMap defaults{
        {"caphost", "Zoom"},
        {"zoom.us", "Zoom"},
        {"vcxpc", "Skype/Teams"},
        {"Microsoft Teams Helper (Rendere", "Skype/Teams"},
        {"Google Chrome Helper (Plugin)", "Chrome"},
        {"obs", "Streamlabs/OBS"},
        {"obs64", "Streamlabs/OBS"},
        {"TwitchStudioAgent", "Twitch Studio"},
        {"Slack Helper (Plugin)", "Slack"},
        {"CaptureHost", "WebEx"},
        {"Discord Helper (Renderer)", "Discord"},
    };
    return defaults;
}

bool InRange(int32_t value, uint32_t highest)
{
    // Unsigned, so that a negative value counts as out of range.
    return static_cast<uint32_t>(value) <= highest;
}

// Empty when there is no service folder; ReadConfigFile then reports ENOENT, so the caller treats
// it like a file that was never written.
std::string ConfigFilePath()
{
    const std::string folder = GetServiceFolderPath();
    return folder.empty() ? "" : folder + "/" + kConfigFileName;
}

std::string ErrorText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// The file settings in the order in which they are written.
struct FileSetting {
    const char* key;
    // A getter rather than a value, so the table itself is constant and a save reads the setting
    // at the moment it writes.
    int32_t (*value)();
};

// Gives the bool the int32_t signature the table needs; it is stored as 1 or 0.
int32_t SyncValue()
{
    return GlobalSettings::GetSyncCameraTimeOnRecord() ? 1 : 0;
}

// Both saving and deleting walk this table. A new setting needs an entry here and also a line in
// LoadConfigFile, which reads its keys by name.
constexpr FileSetting kFileSettings[] = {
    {"StreamWidth", &GlobalSettings::GetStreamWidth},
    {"StreamHeight", &GlobalSettings::GetStreamHeight},
    {"HeadlessStreamWidth", &GlobalSettings::GetHeadlessStreamWidth},
    {"HeadlessStreamHeight", &GlobalSettings::GetHeadlessStreamHeight},
    {"StreamFps", &GlobalSettings::GetStreamFps},
    {"SyncCameraTimeOnRecord", &SyncValue},
    {"PreviewFps", &GlobalSettings::GetPreviewFps},
    {"Transition", &GlobalSettings::GetTransition},
    {"TransitionLength", &GlobalSettings::GetTransitionLength},
    {"OptimizationMode", &GlobalSettings::GetOptimizationMode},
    {"SourceResolution", &GlobalSettings::GetSourceResolution},
    {"LogLevel", &GlobalSettings::GetLogLevel},
};

// XML can spell a value longer than the file it came from did (a binary list,
// CDATA): a file the next load would refuse by its size is not written, so the
// one there stays readable.
bool WriteConfigXml(const std::string& path, const PropertyList& file, const std::string& caller)
{
    const std::string xml = file.ToXml();
    // The same limit is used for reading, so a file that passes here is not refused for its size
    // at the next load.
    if (xml.size() > kMaxSavedFileBytes) {
        Logger::Log(caller + ": " + path + " would be too large to read back, not saved", kLogError);
        return false;
    }
    return WriteFileAtomically(path, xml.data(), xml.size());
}

// Returns 0 or an errno value. ENOENT means there is nothing to load, which callers treat as
// normal, while other errors are logged by ParseConfigFile.
int ReadConfigFile(const std::string& path, std::string* bytes)
{
    return path.empty() ? ENOENT : ReadWholeFile(path, bytes, kMaxSavedFileBytes);
}

// What ReadConfigFile gave (`error` not ENOENT), parsed. A file that cannot
// be read counts as one that is not a dictionary: every key reads 0.
PropertyList ParseConfigFile(const std::string& path, int error, const std::string& bytes)
{
    PropertyList file;
    if (error != 0) {
        Logger::Log(
            "GlobalSettings::LoadConfigFile: cannot read " + path + ": " + ErrorText(error), kLogError);
    } else if (!file.Parse(bytes) || !file.IsDictionary()) {
        Logger::Log("GlobalSettings::LoadConfigFile: " + path + " is not a dictionary", kLogError);
    }
    // After an error the list is still returned, and the callers go on with it: a damaged file
    // does not stop the start, it only yields zeros that the setters accept or refuse.
    return file;
}

int32_t LogLevelOf(const PropertyList& file)
{
    const int32_t level = file.GetInteger("LogLevel");
    // Levels 0 to 4 are taken as they are; 5 or -1 gives 0.
    return InRange(level, 4) ? level : 0;
}

} // namespace

// Common end of the setters. The result tells whether the value was accepted, not whether it
// reached the disk: a failed save is only logged, and the new value stays in force in memory.
bool GlobalSettings::SaveIf(bool taken, bool saveNow)
{
    if (taken && saveNow)
        SaveConfigFile();
    return taken;
}

int32_t GlobalSettings::GetStreamWidth()
{
    return streamWidth;
}

int32_t GlobalSettings::GetStreamHeight()
{
    return streamHeight;
}

bool GlobalSettings::SetStreamSize(int32_t width, int32_t height, bool saveNow)
{
    // Only these three pairs are accepted, always as a pair: 1280 by 1080 is refused, and both old
    // values stay.
    const bool taken = (width == 640 && height == 360) || (width == 1280 && height == 720)
        || (width == 1920 && height == 1080);
    if (taken) {
        streamWidth = width;
        streamHeight = height;
    }
    return SaveIf(taken, saveNow);
}

int32_t GlobalSettings::GetHeadlessStreamWidth()
{
    return headlessStreamWidth;
}

int32_t GlobalSettings::GetHeadlessStreamHeight()
{
    return headlessStreamHeight;
}

bool GlobalSettings::SetHeadlessStreamSize(int32_t width, int32_t height, bool saveNow)
{
    // Zero is refused, so a file without usable headless sizes leaves the current pair in place.
    if (width <= 0 || height <= 0)
        return false;
    // Starts with the largest size, which remains the choice when no size holds the request: 5000
    // by 3000 becomes 3840 by 2160.
    Size chosen = kHeadlessSizes[std::size(kHeadlessSizes) - 1];
    for (const Size& size : kHeadlessSizes) {
        // Both sides must fit. For 800 by 600 the entry 1024 by 576 is too low, so 1280 by 720 is
        // taken.
        if (size.width >= width && size.height >= height) {
            chosen = size;
            break;
        }
    }
    headlessStreamWidth = chosen.width;
    headlessStreamHeight = chosen.height;
    return SaveIf(true, saveNow);
}

int32_t GlobalSettings::GetStreamFps()
{
    return streamFps;
}

bool GlobalSettings::SetStreamFps(int32_t fps, bool saveNow)
{
    // Other rates are refused rather than rounded to the nearest one, so 59 leaves the old rate.
    const bool taken = fps == 30 || fps == 60;
    if (taken)
        streamFps = fps;
    return SaveIf(taken, saveNow);
}

bool GlobalSettings::GetSyncCameraTimeOnRecord()
{
    return syncCameraTimeOnRecord;
}

bool GlobalSettings::SetSyncCameraTimeOnRecord(bool sync, bool saveNow)
{
    syncCameraTimeOnRecord = sync;
    return SaveIf(true, saveNow);
}

int32_t GlobalSettings::GetPreviewFps()
{
    return previewFps;
}

bool GlobalSettings::SetPreviewFps(int32_t fps, bool saveNow)
{
    const bool taken = fps == 10 || fps == 20 || fps == 30;
    if (taken)
        previewFps = fps;
    return SaveIf(taken, saveNow);
}

int32_t GlobalSettings::GetTransition()
{
    return transition;
}

bool GlobalSettings::SetTransition(int32_t value, bool saveNow)
{
    // Stored without a check; the limit to 0 or 1 is applied only to values that come from the
    // file, in LoadConfigFile.
    transition = value;
    return SaveIf(true, saveNow);
}

int32_t GlobalSettings::GetTransitionLength()
{
    return transitionLength;
}

bool GlobalSettings::SetTransitionLength(int32_t lengthMs, bool saveNow)
{
    // 0 and 10000 are both allowed; 10001 and negative values are refused.
    const bool taken = InRange(lengthMs, 10000);
    if (taken)
        transitionLength = lengthMs;
    return SaveIf(taken, saveNow);
}

int32_t GlobalSettings::GetOptimizationMode()
{
    return 0;
}

bool GlobalSettings::SetOptimizationMode(int32_t mode, bool saveNow)
{
    optimizationMode = mode;
    return SaveIf(true, saveNow);
}

int32_t GlobalSettings::GetSourceResolution()
{
    return sourceResolution;
}

bool GlobalSettings::SetSourceResolution(int32_t resolution, bool saveNow)
{
    sourceResolution = resolution;
    return SaveIf(true, saveNow);
}

int32_t GlobalSettings::GetLogLevel()
{
    return logLevel;
}

bool GlobalSettings::SetLogLevel(int32_t level, bool saveNow)
{
    // Stored without a range check; values from the file have already been through LogLevelOf.
    logLevel = level;
    return SaveIf(true, saveNow);
}

std::string GlobalSettings::GetAppName(const std::string& processName)
{
    const NameMap& map = AppNameMap();
    const auto found = map.find(processName);
    // An unknown process gives an empty string, so the caller can tell that there is no display
    // name. The result is a copy and does not depend on the map.
    return found != map.end() ? found->second : "";
}

bool GlobalSettings::IsHeadlessMode()
{
    return headlessMode;
}

void GlobalSettings::SetHeadlessMode(bool headless)
{
    headlessMode = headless;
}

bool GlobalSettings::IsGazeCorrectionAvailable()
{
    return gazeCorrectionAvailable;
}

void GlobalSettings::SetGazeCorrectionAvailable(bool available)
{
    gazeCorrectionAvailable = available;
}

bool GlobalSettings::IsBackgroundBlurAvailable()
{
    return backgroundBlurAvailable;
}

void GlobalSettings::SetBackgroundBlurAvailable(bool available)
{
    backgroundBlurAvailable = available;
}

bool GlobalSettings::IsCameraSettingsAvailable()
{
    return cameraSettingsAvailable;
}

void GlobalSettings::SetCameraSettingsAvailable(bool available)
{
    cameraSettingsAvailable = available;
}

std::string GlobalSettings::GetAnalyticsUuid()
{
    return "0";
}

void GlobalSettings::Load()
{
    LoadConfigFile();
}

// Takes only the log level from the file and leaves the other settings, the name map and any
// temporary files alone. Without a file the level stays as it is; with an unreadable one it
// becomes 0.
void GlobalSettings::LoadLogLevel()
{
    const std::string path = ConfigFilePath();
    std::string bytes;
    const int error = ReadConfigFile(path, &bytes);
    if (error != ENOENT)
        SetLogLevel(LogLevelOf(ParseConfigFile(path, error, bytes)), false);
}

void GlobalSettings::LoadConfigFile()
{
    const std::string path = ConfigFilePath();
    std::string bytes;
    const int error = ReadConfigFile(path, &bytes);
    NameMap& names = AppNameMap();
    // Reset before the file is looked at, so the defaults also apply when there is no file, and a
    // second load does not keep names from the first.
    names = DefaultAppNames();
    // Saves that a crash cut short leave their temporary files; nothing saves yet.
    if (!path.empty())
        RemoveStaleTemporaries(path);
    if (error == ENOENT)
        return;

    const PropertyList file = ParseConfigFile(path, error, bytes);
    // Every setter here is called with saving off. A save halfway through would write values not
    // yet loaded over the ones still waiting in `file`. A size that reads 0 by 0 is refused, so
    // the built-in one stays.
    SetStreamSize(file.GetInteger("StreamWidth"), file.GetInteger("StreamHeight"), false);
    SetHeadlessStreamSize(
        file.GetInteger("HeadlessStreamWidth"), file.GetInteger("HeadlessStreamHeight"), false);
    SetStreamFps(file.GetInteger("StreamFps"), false);
    SetSyncCameraTimeOnRecord(file.GetInteger("SyncCameraTimeOnRecord") != 0, false);
    SetPreviewFps(file.GetInteger("PreviewFps"), false);
    const int32_t transitionValue = file.GetInteger("Transition");
    // An out-of-range value is replaced by 0 instead of being skipped, because SetTransition would
    // accept it as it is.
    SetTransition(InRange(transitionValue, 1) ? transitionValue : 0, false);
    // 0 is in range here, so a key that reads 0 sets the length to 0, whereas the sizes and frame
    // rates refuse 0 and keep what they had.
    SetTransitionLength(file.GetInteger("TransitionLength"), false);
    const int32_t mode = file.GetInteger("OptimizationMode");
    SetOptimizationMode(InRange(mode, 1) ? mode : 0, false);
    const int32_t resolution = file.GetInteger("SourceResolution");
    // Values 0 to 2 are kept; others become 1, which is also the built-in value.
    SetSourceResolution(InRange(resolution, 2) ? resolution : 1, false);
    SetLogLevel(LogLevelOf(file), false);

    // insert_or_assign lets the file override a built-in name with the same key; built-in names
    // that the file does not mention remain.
    for (const auto& [processName, displayName] : file.GetStringDictionary(kAppNameMapKey))
        names.insert_or_assign(processName, displayName);
}

bool GlobalSettings::Save()
{
    return SaveConfigFile();
}

bool GlobalSettings::SaveConfigFile()
{
    // Held from reading the file to writing it. Without that, two saves could both start from the
    // same old file, and the slower one would put back older values.
    ScopedLock lock(saveMutex);
    const std::string folder = GetServiceSaveDirectory();
    if (folder.empty()) {
        Logger::Log(
            "GlobalSettings::SaveConfigFile: cannot create the folder " + GetServiceFolderPath(), kLogError);
        return false;
    }
    const std::string path = folder + "/" + kConfigFileName;

    PropertyList file;
    std::string bytes;
    const int error = ReadWholeFile(path, &bytes, kMaxSavedFileBytes);
    // A missing file is fine and starts an empty list. After another error the save stops, because
    // writing would destroy keys that could not be read.
    if (error != 0 && error != ENOENT) {
        Logger::Log(
            "GlobalSettings::SaveConfigFile: cannot read " + path + ": " + ErrorText(error), kLogError);
        return false;
    }
    // A file that is there but not a dictionary may hold what someone wants
    // back: it is left as it is until it is removed.
    if (error == 0 && (!file.Parse(bytes) || !file.IsDictionary())) {
        Logger::Log("GlobalSettings::SaveConfigFile: " + path + " is not a dictionary, not saved", kLogError);
        return false;
    }

    // Sets only the keys of the table in the list that was just read, so AppNameMap and other
    // foreign keys go back to disk with it. The numbers are stored as text.
    for (const FileSetting& setting : kFileSettings)
        file.SetString(setting.key, std::to_string(setting.value()));
    return WriteConfigXml(path, file, "GlobalSettings::SaveConfigFile");
}

// Removes the saved settings from disk but leaves the values in memory alone, so a later save
// writes them again. True means that none of the table's keys is left in a file, which includes
// the case that there was no file.
bool GlobalSettings::DeleteConfigFile()
{
    ScopedLock lock(saveMutex);
    const std::string path = ConfigFilePath();
    if (path.empty())
        return true;
    std::string bytes;
    const int error = ReadWholeFile(path, &bytes, kMaxSavedFileBytes);
    if (error == ENOENT)
        return true;
    PropertyList file;
    // A file that cannot be read or parsed is kept, as in SaveConfigFile, since it may hold more
    // than these settings.
    if (error != 0 || !file.Parse(bytes) || !file.IsDictionary()) {
        Logger::Log(
            "GlobalSettings::DeleteConfigFile: " + path + " is not a dictionary, left as it is", kLogError);
        return false;
    }
    for (const FileSetting& setting : kFileSettings)
        file.RemoveKey(setting.key);
    // Keys outside the table, such as AppNameMap, keep the file alive: it is rewritten with just
    // those. Only a file left without keys is removed.
    if (file.KeyCount() > 0)
        return WriteConfigXml(path, file, "GlobalSettings::DeleteConfigFile");
    if (std::remove(path.c_str()) == 0)
        return true;
    // Copied at once, because building the log text below may change errno.
    const int removeError = errno;
    // The file may have disappeared since it was read; the wanted state is reached all the same.
    if (removeError == ENOENT)
        return true;
    Logger::Log(
        "GlobalSettings::DeleteConfigFile: cannot remove " + path + ": " + ErrorText(removeError), kLogError);
    return false;
}
