// The proxies of the service in two numbered slots: slot 1 holds the Wi-Fi
// camera proxy, slot 0 stays empty. The manager starts and ends the helper
// processes, reaps every one it started, and kills our own helpers that are
// left over. A member of the APICommandManager.
#pragma once

#include "camera/Proxy.h"
#include "platform/Mutex.h"

#include <array>
#include <memory>

class ChildProcess;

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

    // Replaces the proxy of `slot` by a new one; null when its helper's pid
    // was not learnt (every helper of ours is then killed and both slots freed).
    Proxy* CreateProxy(int slot) EXCLUDES(proxyLock);
    // Detaches the proxy's camera, asks its helper to shut down, waits for it
    // to end (killing it after Timing::exitWait) and reaps it.
    void DestroyProxy(int slot) EXCLUDES(proxyLock);
    // SIGKILL to every helper of ours: our user's processes of the helper's
    // program name that were started in our port namespace.
    void KillAllProxyProcesses();

    // Held by every caller that forwards through a managed proxy, from reading
    // a camera's proxy until Proxy::SendCommand returns, so no proxy goes while
    // a command is forwarded through it; never held while calling into the
    // CameraManager.
    Mutex& ForwardLock() RETURN_CAPABILITY(proxyLock) { return proxyLock; }

private:
    Proxy* CreateProxyLocked(int slot) REQUIRES(proxyLock);
    void DestroyProxyLocked(int slot) REQUIRES(proxyLock);
    void EndHelper(std::unique_ptr<ChildProcess> helper, int32_t pid);

    const Proxy::Timing timing;
    std::array<std::unique_ptr<Proxy>, kSlotCount> proxies GUARDED_BY(proxyLock);
    Mutex proxyLock;
};
