// The user's Application Support folder, under which the service keeps its own
// folder, and the making of folders inside it. Process-wide, no state.
#pragma once

#include <string>

namespace AppSupport {

// Full path of the user's Application Support folder, without a trailing
// slash; empty when no home folder can be found.
std::string Folder();

// Creates `path` with every missing intermediate folder, each with mode 0700
// whatever the umask, and leaves `path` itself 0700 (the folders asked for are
// the service's own). True when `path` is a folder afterwards (also when it
// already was); false when something else, such as a plain file, stands in the way.
bool MakeFolders(const std::string& path);

} // namespace AppSupport
