// Each test process runs in a data folder and a port namespace of its own, so
// tests never touch the real home folder and can run side by side.
#pragma once

#include <string>

namespace qvxtest {

// The temporary folder that XDG_DATA_HOME points at for this process.
const std::string& DataHome();

// The port namespace (QVX_PORT_NAMESPACE) of this process.
const std::string& PortNamespace();

} // namespace qvxtest
