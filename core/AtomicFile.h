// Whole-file saves that a crash can never leave half-written: the data goes to
// a temporary file in the same folder, which then replaces the old file.
#pragma once

#include <cstddef>
#include <string>

// Writes `length` bytes to `path` atomically: to a temporary file beside it
// (mode 0600), flushed to disk, then renamed over `path`; the folder is synced
// where possible. False, with the old file intact, the temporary file removed
// and one error line logged, when any write, sync, close or rename fails.
bool WriteFileAtomically(const std::string& path, const void* data, size_t length);

// Removes the temporary files that saves of `path` left behind when the
// process died mid-save (".<name>.XXXXXX" beside it). Only for a start-up,
// before anything saves `path`.
void RemoveStaleTemporaries(const std::string& path);

// The same for every file of `folder`: whatever saves into it left behind.
void RemoveStaleTemporariesIn(const std::string& folder);
