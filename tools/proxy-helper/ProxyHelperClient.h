// The other end of the proxy helper's control port, prefix +
// ".Tavimo.ProxyHelperControl." + proxy id: what tests use to read a running
// helper's journal and to steer it. A library of its own, so tests need not
// link the helper.
#pragma once

#include "tools/proxy-helper/ProxyHelper.pb.h"

#include <cstdint>
#include <string>

namespace proxyhelper {

class ProxyHelperClient {
public:
    // The control port of the helper of `proxyId`, in this process's port namespace.
    static std::string PortName(int32_t proxyId);

    // One request; false when nobody serves the port or the reply does not
    // parse. The reply's own `ok` says whether the control was done.
    static bool Request(int32_t proxyId, const ControlRequest& request, ControlReply* reply);
    // The same with the request in text format ("journal {}"); false also
    // when it does not parse.
    static bool RequestText(int32_t proxyId, const std::string& request, ControlReply* reply);
};

} // namespace proxyhelper
