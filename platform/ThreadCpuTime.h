// The CPU time the calling thread has run, to the nanosecond: what its own
// work costs, whatever other threads do or how long it waited.
#pragma once

#include <chrono>

std::chrono::nanoseconds ThreadCpuTime();
