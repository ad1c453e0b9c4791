// The proxy helper's command port, prefix + ".Tavimo.ProxyCommand." + id: the
// pid request and the shutdown as the scenario says, every other command to
// the Wi-Fi camera, each bent first by the control port's fault rules and
// written to its journal. Runs on the helper's main thread.
#pragma once

#include "platform/PortServer.h"
#include "tools/proxy-helper/HelperControl.h"
#include "tools/proxy-helper/WifiCamera.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class HelperCommandPort {
public:
    HelperCommandPort(const proxyhelper::Scenario& scenario, WifiCamera& camera, HelperControl& control);

    // The port's callout: the reply, or nothing for "no reply data".
    std::optional<std::vector<uint8_t>> OnRequest(const uint8_t* data, size_t length);
    // After a shutdown that was not ignored: the helper ends once the reply is out.
    bool ShouldExit() const { return exitRequested; }
    // After each round of the port: holds a half-sent reply as its rule says,
    // so that the rest of it waits that long.
    void HoldHalfReply();
    // After each round: how long the port is to go unserved now (0: not at all).
    uint32_t TakeUnservedPause() { return std::exchange(unservedMs, 0); }

private:
    qvxapi::APIResponse Answer(const qvxapi::APICommand& command);
    // The Wi-Fi camera's answer; an open names the scenario's reply camera, if any.
    qvxapi::APIResponse AnswerForCamera(const qvxapi::APICommand& command);
    std::vector<uint8_t> HalfReply(uint64_t sequence, uint32_t holdMs);

    const proxyhelper::Scenario scenario;
    WifiCamera& camera;
    HelperControl& control;
    std::atomic<bool> exitRequested{false};
    // The half-sent reply to hold, on the command port's thread alone.
    uint64_t heldSequence = 0;
    uint32_t holdMs = 0;
    // Set once its pid is answered, as the scenario says; command thread alone.
    uint32_t unservedMs = 0;
};
