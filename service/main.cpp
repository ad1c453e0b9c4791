// The QVXService process: the claim that makes it the only service of its
// data folder and port namespace, settings, watchdog, camera SDK and command
// manager, then the main run loop in one-second slices until SIGTERM or a
// shutdown request, and the teardown in reverse order.
#include "command/APICommandManager.h"
#include "core/GlobalSettings.h"
#include "core/KillSwitch.h"
#include "core/Logger.h"
#include "core/PortNames.h"
#include "core/SaveFolders.h"
#include "platform/DescriptorLimit.h"
#include "platform/PortTransport.h"
#include "platform/RunLoop.h"
#include "platform/ServiceInstance.h"
#include "platform/TerminationSignal.h"
#include "platform/kpxkit/KPXKIT.h"

#include <chrono>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kInstanceLockName = "instance.lock";

// The line a second service leaves: the log's lines carry no pid, so it names both.
std::string RefusalText(ServiceInstance::Claim claim, pid_t holder, const std::string& folder)
{
    std::string text = "another qvx service is running";
    if (claim == ServiceInstance::Claim::FolderHeld) {
        if (holder > 0)
            text += " (pid " + std::to_string(holder) + ")";
        text += " in " + folder;
    } else {
        const std::string space = PortTransport::ExplicitNamespace();
        text += " in port namespace " + (space.empty() ? std::to_string(geteuid()) : space);
    }
    return text + "; exiting (pid " + std::to_string(getpid()) + ")";
}

// False, after one line on stderr and one in the log, when another service
// holds the data folder or the port namespace: it is left untouched.
bool ClaimInstance(ServiceInstance& instance)
{
    const std::string folder = GetServiceSaveDirectory();
    const ServiceInstance::Claim claim
        = instance.Take(folder.empty() ? std::string() : folder + "/" + kInstanceLockName,
            PortName(PortKind::kServiceInstance));
    if (claim == ServiceInstance::Claim::Claimed)
        return true;
    const std::string text = RefusalText(claim, instance.HolderPid(), folder);
    std::cerr << "QVXService: " << text << std::endl;
    // One line appended; the settings are read, never written.
    GlobalSettings::LoadLogLevel();
    Logger::Open();
    Logger::Log(text, kLogError);
    return false;
}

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
    APICommandManager manager({}, Proxy::TimingFromEnvironment());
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
    // Before the log, the files, the helpers and the channels: a second
    // service leaves every one of them to the first.
    ServiceInstance instance;
    if (!ClaimInstance(instance))
        return 1;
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
