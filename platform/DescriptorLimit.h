// The process's limit of open descriptors. Peers' connections are held to a
// budget of it (PeerConnectionBudget); the rest is the process's own.
#pragma once

#include <cstddef>

// Raises the soft limit to the hard one, as servers commonly do; a limit
// that cannot be raised stays as it is.
void RaiseDescriptorLimit();
// The soft limit in force.
size_t DescriptorLimit();
