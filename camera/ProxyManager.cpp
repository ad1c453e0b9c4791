#include "camera/ProxyManager.h"

#include "core/Logger.h"
#include "platform/ChildProcess.h"
#include "platform/PortTransport.h"
#include "platform/ProcessList.h"

#include <csignal>

namespace {

// A helper of ours: our user's (ReadOwnProcess checks it), the helper's
// program name, and our port namespace in the environment it was started
// with, so parallel services and tests never end each other's helpers.
bool IsOwnHelper(pid_t pid)
{
    const auto process = ReadOwnProcess(pid);
    if (!process || process->name.rfind(ProxyManager::kHelperName, 0) != 0)
        return false;
    return ReadProcessEnvironment(pid, "QVX_PORT_NAMESPACE").value_or("")
        == PortTransport::ExplicitNamespace();
}

bool IsSlot(int slot)
{
    return slot >= 0 && slot < ProxyManager::kSlotCount;
}

} // namespace

ProxyManager::ProxyManager(const Proxy::Timing& timing_)
    : timing(timing_)
{}

ProxyManager::~ProxyManager()
{
    ScopedLock lock(proxyLock);
    for (int slot = 0; slot < kSlotCount; ++slot)
        DestroyProxyLocked(slot);
}

Proxy* ProxyManager::CreateWifiCameraProxy()
{
    return CreateProxy(kWifiCameraProxySlot);
}

void ProxyManager::DestroyWifiCameraProxy()
{
    DestroyProxy(kWifiCameraProxySlot);
}

Proxy* ProxyManager::CreateProxy(int slot)
{
    ScopedLock lock(proxyLock);
    return CreateProxyLocked(slot);
}

void ProxyManager::DestroyProxy(int slot)
{
    ScopedLock lock(proxyLock);
    DestroyProxyLocked(slot);
}

Proxy* ProxyManager::CreateProxyLocked(int slot)
{
    if (!IsSlot(slot))
        return nullptr;
    DestroyProxyLocked(slot);
    proxies[size_t(slot)] = std::make_unique<Proxy>(slot, timing);
    if (proxies[size_t(slot)]->GetPid() != 0) {
        Logger::Log("ProxyManager::CreateProxy: proxy " + std::to_string(slot) + " created", kLogInfo);
        return proxies[size_t(slot)].get();
    }
    Logger::Log(
        "ProxyManager::CreateProxy: unable to get host pid from created proxy; killing all proxy processes..",
        kLogError);
    KillAllProxyProcesses();
    for (int each = 0; each < kSlotCount; ++each)
        DestroyProxyLocked(each);
    return nullptr;
}

void ProxyManager::DestroyProxyLocked(int slot)
{
    if (!IsSlot(slot) || !proxies[size_t(slot)])
        return;
    std::unique_ptr<Proxy> proxy = std::move(proxies[size_t(slot)]);
    proxy->DetachCamera();
    const int32_t pid = proxy->GetPid();
    std::unique_ptr<ChildProcess> helper = proxy->ReleaseProcess();
    proxy.reset();
    EndHelper(std::move(helper), pid);
}

// Whatever happened to it, the helper is reaped here: one that ended on its
// own is a zombie until then, still "there" though no longer listed.
void ProxyManager::EndHelper(std::unique_ptr<ChildProcess> helper, int32_t pid)
{
    if (!helper)
        return;
    helper->CloseLifeline();
    // A helper whose pid was never learnt has been killed already.
    if (pid < 1 || helper->WaitForExit(timing.exitWait))
        return;
    Logger::Log("ProxyManager::DestroyProxy: proxy process not terminating; force killing proxy process..",
        kLogError);
    helper->Kill();
}

void ProxyManager::KillAllProxyProcesses()
{
    for (const ProcessEntry& process : ListOwnProcesses()) {
        if (IsOwnHelper(process.pid))
            SignalProcessIf(process.pid, SIGKILL, IsOwnHelper);
    }
}
