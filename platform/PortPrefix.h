// The reverse-domain prefix that every message port name begins with, fixed at
// build time, and the names made from it. The service, its peers and the
// simulations below it all name their ports here, so they always agree.
#pragma once

#include <string>

// The prefix the service and all its peers are built with.
const std::string& PortPrefix();
// Prefix + ".Tavimo." + kind.
std::string PortName(const std::string& kind);
