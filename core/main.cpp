// The QVXService process: settings, watchdog, camera SDK and command manager,
// then the main run loop in one-second slices until SIGTERM or a shutdown
// request, and the teardown in reverse order.
#include "command/APICommandManager.h"
#include "core/GlobalSettings.h"
#include "core/KillSwitch.h"
#include "core/Logger.h"
#include "core/SaveFolders.h"
#include "platform/RunLoop.h"
#include "platform/kpxkit/KPXKIT.h"

#include <atomic>
#include <chrono>
#include <csignal>

namespace {

std::atomic<bool> terminateRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGTERM handler needs a signal-safe flag");

void OnSigterm(int)
{
    terminateRequested = true;
}

void InstallSigtermHandler()
{
    struct sigaction action {};
    action.sa_handler = OnSigterm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
}

void Serve(KillSwitch& killSwitch)
{
    APICommandManager manager;
    manager.SetKillSwitch(&killSwitch);
    manager.Start();
    while (!terminateRequested && !manager.IsShutdownRequested())
        RunLoop::Main().RunFor(std::chrono::seconds(1));
    if (terminateRequested)
        Logger::Log("terminating qvx service..", kLogInfo);
    manager.Stop();
}

} // namespace

int main()
{
    Logger::Open();
    GlobalSettings::Load();
    GlobalSettings::Save();
    RemoveStaleSaveTemporaries();
    InstallSigtermHandler();
    // Destroyed last, so that a teardown that hangs is still ended by it.
    KillSwitch killSwitch(APICommandManager::RequestShutdownOfInstance);

    if (KpxInitializeSDK() != 0) {
        Logger::Log("unable to initialize kpxkit", kLogError);
    } else {
        Logger::Log("kpxkit initialized", kLogInfo);
        Logger::Log("starting api command manager..", kLogInfo);
        Serve(killSwitch);
        KpxTerminateSDK();
        Logger::Log("kpxkit uninitialized", kLogInfo);
    }
    Logger::Log("qvx service done", kLogInfo);
    return 0;
}
