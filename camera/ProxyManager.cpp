#include "camera/ProxyManager.h"

#include "core/Logger.h"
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
    , reaper(timing_.exitWait)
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
    // The old helper serves the slot's ports until it ends.
    reaper.WaitUntilEnded(slot);
    proxies[size_t(slot)] = std::make_unique<Proxy>(slot, timing);
    madeNumbers[size_t(slot)] = ++made;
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
    // The camera's next proxy may serve the same frame port at once.
    proxy->DestroyFramePort();
    reaper.Hand(slot, std::move(proxy));
}

uint64_t ProxyManager::MadeNumber(int slot)
{
    return IsSlot(slot) && proxies[size_t(slot)] ? madeNumbers[size_t(slot)] : 0;
}

bool ProxyManager::HoldsMade(int slot, uint64_t number)
{
    ScopedLock lock(proxyLock);
    return number != 0 && MadeNumber(slot) == number;
}

void ProxyManager::WaitUntilHelpersEnded()
{
    reaper.WaitUntilEnded(-1);
}

void ProxyManager::KillAllProxyProcesses()
{
    for (const ProcessEntry& process : ListOwnProcesses()) {
        if (IsOwnHelper(process.pid))
            SignalProcessIf(process.pid, SIGKILL, IsOwnHelper);
    }
}
