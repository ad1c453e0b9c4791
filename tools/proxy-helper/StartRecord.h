// What the proxy helper was started with: its open descriptors and the signals
// blocked and ignored, taken first thing in main, before the helper opens or
// changes anything, so tests can see what the service handed down.
#pragma once

#include "tools/proxy-helper/ProxyHelper.pb.h"

class StartRecord {
public:
    static StartRecord Capture();

    // Into the control port's reply.
    void FillReply(proxyhelper::ControlReply* reply) const;

private:
    std::vector<proxyhelper::StartFd> fds;
    uint64_t blockedSignals = 0;
    uint64_t ignoredSignals = 0;
};
