// The proxies of the service in two numbered slots: slot 1 holds the Wi-Fi
// camera proxy, slot 0 stays empty. The manager starts the helper processes,
// hands every one it lets go to its reaper, which ends and reaps it, and kills
// our own helpers that are left over. A member of the APICommandManager.
#pragma once

#include "camera/Proxy.h"
#include "camera/ProxyReaper.h"
#include "platform/Mutex.h"

#include <array>
#include <cstdint>
#include <memory>

class ProxyManager {
public:
    static constexpr int kSlotCount = 2;
    static constexpr int kWifiCameraProxySlot = 1;
    // The program name by which our helpers are known.
    static constexpr const char* kHelperName = "QVXProxy_x86_64";

    explicit ProxyManager(const Proxy::Timing& timing = {});
    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;
    // Destroys the proxies of slot 0, then slot 1.
    ~ProxyManager();

    const Proxy::Timing& Timing() const { return timing; }

    // CreateProxy and DestroyProxy on slot 1.
    Proxy* CreateWifiCameraProxy() EXCLUDES(proxyLock);
    void DestroyWifiCameraProxy() EXCLUDES(proxyLock);

    // Replaces the proxy of `slot` by a new one, whose helper starts once the
    // old one has ended; null when its pid was not learnt (every helper of
    // ours is then killed and both slots freed).
    Proxy* CreateProxy(int slot) EXCLUDES(proxyLock);
    Proxy* CreateProxyLocked(int slot) REQUIRES(proxyLock);
    // Detaches the proxy's camera and hands the proxy to the reaper, which
    // asks its helper to shut down, waits for it to end (killing it after
    // Timing::exitWait) and reaps it; returns at once.
    void DestroyProxy(int slot) EXCLUDES(proxyLock);
    void DestroyProxyLocked(int slot) REQUIRES(proxyLock);
    // Returns once every helper let go so far has ended and been reaped.
    void WaitUntilHelpersEnded();
    // Each proxy made counts one up, so that a caller that let go of the
    // lock meanwhile tells its proxy apart from a later one at its address:
    // the number of the proxy `slot` holds, and whether it still holds it.
    uint64_t MadeNumber(int slot) REQUIRES(proxyLock);
    bool HoldsMade(int slot, uint64_t number) EXCLUDES(proxyLock);
    // SIGKILL to every helper of ours: our user's processes of the helper's
    // program name that were started in our port namespace.
    void KillAllProxyProcesses();

    // Held by every caller that forwards through a managed proxy, from reading
    // a camera's proxy until Proxy::SendCommand returns, so no proxy goes while
    // a command is forwarded through it; never held while calling into the
    // CameraManager.
    Mutex& ForwardLock() RETURN_CAPABILITY(proxyLock) { return proxyLock; }

private:
    const Proxy::Timing timing;
    // Made before the proxies and gone after them: it ends the helpers they leave.
    ProxyReaper reaper;
    std::array<std::unique_ptr<Proxy>, kSlotCount> proxies GUARDED_BY(proxyLock);
    std::array<uint64_t, kSlotCount> madeNumbers GUARDED_BY(proxyLock) = {};
    uint64_t made GUARDED_BY(proxyLock) = 0;
    Mutex proxyLock;
};
