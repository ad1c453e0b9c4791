// The running processes of this user, by name: what the kill switch scans for
// the settings application's helper processes, and how the proxy manager finds
// and ends the proxy helpers that are left over.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessEntry {
    pid_t pid = 0;
    // The base name of its first argument.
    std::string name;
};

// Every process of the calling user that has a name. Processes that cannot be
// read are skipped, and so are zombies (they have no arguments left).
std::vector<ProcessEntry> ListOwnProcesses();
// The names of ListOwnProcesses.
std::vector<std::string> ListOwnProcessNames();
// The process `pid` as ListOwnProcesses would list it; nothing otherwise.
std::optional<ProcessEntry> ReadOwnProcess(pid_t pid);

// The value of `variable` in the environment that `pid` was started with;
// nothing when it is not set there or cannot be read.
std::optional<std::string> ReadProcessEnvironment(pid_t pid, const std::string& variable);

// Sends `signal` to `pid` through a process descriptor, and only when
// `stillMatches(pid)` holds once that descriptor is open: a number that was
// reused for another process in between is then never signalled. True when
// the signal was sent.
bool SignalProcessIf(pid_t pid, int signal, const std::function<bool(pid_t)>& stillMatches);
