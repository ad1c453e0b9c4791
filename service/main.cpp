// The QVXService process: settings, watchdog, camera SDK and command manager,
// then the main run loop in one-second slices until SIGTERM or a shutdown
// request, and the teardown in reverse order.
#include "command/APICommandManager.h"
#include "core/GlobalSettings.h"
#include "core/KillSwitch.h"
#include "core/Logger.h"
#include "core/SaveFolders.h"
#include "platform/DescriptorLimit.h"
#include "platform/RunLoop.h"
#include "platform/TerminationSignal.h"
#include "platform/kpxkit/KPXKIT.h"

#include <chrono>

namespace {

void Serve(KillSwitch& killSwitch, const TerminationSignal& termination)
{
    bool terminateRequested = false;
    RunLoop& loop = RunLoop::Main();
    if (termination.Fd() >= 0) {
        loop.AddSource(termination.Fd(), [&] {
            if (termination.Take()) {
                terminateRequested = true;
                loop.Stop();
            }
        });
    }
    APICommandManager manager;
    manager.SetKillSwitch(&killSwitch);
    manager.Start();
    while (!terminateRequested && !manager.IsShutdownRequested())
        loop.RunFor(std::chrono::seconds(1));
    loop.RemoveSource(termination.Fd());
    if (terminateRequested)
        Logger::Log("terminating qvx service..", kLogInfo);
    manager.Stop();
}

} // namespace

int main()
{
    // Before anything is opened: the peers' connections get half of it.
    RaiseDescriptorLimit();
    // Before any thread starts, so that all of them inherit the block.
    const TerminationSignal termination;
    Logger::Open();
    GlobalSettings::Load();
    GlobalSettings::Save();
    RemoveStaleSaveTemporaries();
    // Destroyed last, so that a teardown that hangs is still ended by it.
    KillSwitch killSwitch(APICommandManager::RequestShutdownOfInstance);

    if (KpxInitializeSDK() != 0) {
        Logger::Log("unable to initialize kpxkit", kLogError);
    } else {
        Logger::Log("kpxkit initialized", kLogInfo);
        Logger::Log("starting api command manager..", kLogInfo);
        Serve(killSwitch, termination);
        KpxTerminateSDK();
        Logger::Log("kpxkit uninitialized", kLogInfo);
    }
    Logger::Log("qvx service done", kLogInfo);
    return 0;
}
