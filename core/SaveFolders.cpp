#include "core/SaveFolders.h"

#include "platform/AppSupport.h"

namespace {

std::string MadeFolder(const std::string& subfolder)
{
    const std::string service = GetServiceFolderPath();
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
    return MadeFolder("InputStream");
}

std::string GetCameraSaveDirectory()
{
    return MadeFolder("Camera");
}

std::string GetDeviceSaveDirectory()
{
    return MadeFolder("Device");
}

std::string GetSceneSaveDirectory()
{
    return MadeFolder("Scene");
}

std::string GetStatsSaveDirectory()
{
    return MadeFolder("Stats");
}
