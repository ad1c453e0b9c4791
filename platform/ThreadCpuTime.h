// The CPU time the calling thread has spent in its own code (user time), not
// in the kernel: what its work costs, whatever page faults or system calls
// it met on the way.
#pragma once

#include <chrono>

std::chrono::microseconds ThreadUserTime();
