// The names of the running processes of this user: what the kill switch scans
// for the settings application's helper processes.
#pragma once

#include <string>
#include <vector>

// The process name of every process of the calling user: the base name of its
// first argument. Processes that cannot be read are skipped.
std::vector<std::string> ListOwnProcessNames();
