/*
 * Resolves the service's folder under Application Support and makes it, or one folder per kind of
 * data inside it. The directory getters differ just in the subfolder they hand to a shared helper.
 * An empty string carries failure from the lookup through to the caller, who must test for it
 * before appending a file name.
 */
#include "core/SaveFolders.h"

#include "core/AtomicFile.h"
#include "platform/AppSupport.h"

namespace {

constexpr const char* kInputStreamFolder = "InputStream";
constexpr const char* kCameraFolder = "Camera";
constexpr const char* kDeviceFolder = "Device";
constexpr const char* kSceneFolder = "Scene";
constexpr const char* kStatsFolder = "Stats";

std::string MadeFolder(const std::string& subfolder)
{
    const std::string service = GetServiceFolderPath();
    // Going on with an empty base would give a path such as "/Camera", at the root of the file
    // system.
    if (service.empty())
        return "";
    const std::string path = subfolder.empty() ? service : service + "/" + subfolder;
    return AppSupport::MakeFolders(path) ? path : "";
}

} // namespace

std::string GetServiceFolderPath()
{
    const std::string appSupport = AppSupport::Folder();
    return appSupport.empty() ? "" : appSupport + "/" + kServiceFolderName;
}

std::string GetServiceSaveDirectory()
{
    return MadeFolder("");
}

std::string GetInputStreamSaveDirectory()
{
    return MadeFolder(kInputStreamFolder);
}

std::string GetCameraSaveDirectory()
{
    return MadeFolder(kCameraFolder);
}

std::string GetDeviceSaveDirectory()
{
    return MadeFolder(kDeviceFolder);
}

std::string GetSceneSaveDirectory()
{
    return MadeFolder(kSceneFolder);
}

std::string GetStatsSaveDirectory()
{
    return MadeFolder(kStatsFolder);
}

void RemoveStaleSaveTemporaries()
{
    const std::string service = GetServiceFolderPath();
    if (service.empty())
        return;
    // Joins the paths directly, since MadeFolder would create the folders that are absent.
    for (const char* folder : {kInputStreamFolder, kCameraFolder, kDeviceFolder, kSceneFolder, kStatsFolder})
        RemoveStaleTemporariesIn(service + "/" + folder);
}
