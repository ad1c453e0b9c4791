// Where the fixed macOS paths outside the service's own folders (the plug-in's
// bundle, the proxy helper) lie on this machine: a root folder may stand in for "/".
#pragma once

#include <string>

// The path on this machine of `fixedPath`, an absolute macOS path such as
// "/Library/CoreMediaIO/...": the root folder named by QVX_SYSTEM_ROOT followed
// by `fixedPath`, or `fixedPath` itself when that variable is unset or empty.
std::string SystemPath(const std::string& fixedPath);
