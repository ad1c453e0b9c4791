// Entering and leaving headless mode.
#include "command/APICommandManager.h"
#include "core/GlobalSettings.h"
#include "core/KillSwitch.h"
#include "core/Logger.h"

using qvxapi::APICommand;
using qvxapi::APIResponse;

void APICommandManager::DisableHeadlessModeCommand(APICommand& command, APIResponse& response)
{
    // Only the settings application's own form arms the kill switch.
    DisableHeadlessMode(response, command.command_type() == APICommand::SERVICE_DISABLE_HEADLESS_MODE);
}

void APICommandManager::EnableHeadlessMode()
{
    StopAll(true, true);
    GlobalSettings::SetHeadlessMode(true);
    BeginEventGeneration();
    Logger::Log("APICommandManager::EnableHeadlessMode: headless mode enabled", kLogInfo);
}

void APICommandManager::DisableHeadlessMode(APIResponse& response, bool armKillSwitch)
{
    // Always start from a stopped service.
    if (!GlobalSettings::IsHeadlessMode())
        EnableHeadlessMode();
    GlobalSettings::SetHeadlessMode(false);
    BeginEventGeneration();
    if (armKillSwitch && killSwitch != nullptr)
        killSwitch->SetArmed(true);
    StartDefaultScene();
    Logger::Log("APICommandManager::DisableHeadlessMode: headless mode disabled", kLogInfo);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::StartDefaultScene()
{
    if (!sceneManager.HasScene(0))
        sceneManager.CreateScene(0);
    Scene* scene = sceneManager.GetScene(0);
    if (scene == nullptr) {
        Logger::Log("APICommandManager::DisableHeadlessMode: error starting default scene", kLogError);
        return;
    }
    scene->Start();
}

// Headless streaming comes with the camera manager and the rest of headless
// mode; until then a headless create answers ERROR.
bool APICommandManager::PrepareHeadlessDefaultScene()
{
    return false;
}

bool APICommandManager::StartHeadlessCameraStream(bool)
{
    return false;
}

void APICommandManager::AddHeadlessCommands(HandlerTable& table)
{
    using M = APICommandManager;
    table.insert({
        {APICommand::SERVICE_DISABLE_HEADLESS_MODE, &M::DisableHeadlessModeCommand},
        {APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING, &M::DisableHeadlessModeCommand},
    });
}
