// The folders in which the service keeps its files: its own folder
// "QVXService" in the user's Application Support folder, and one folder in it
// per kind of saved data. Each Get...Directory makes its folder on every call,
// so a folder removed while the service runs is made again.
#pragma once

#include <string>

inline constexpr const char* kServiceFolderName = "QVXService";

// The service's own folder (holding "log.txt" and "config.plist"), not
// created; empty when there is no Application Support folder.
std::string GetServiceFolderPath();

// The same folder, created with every missing intermediate folder; each of
// these returns the empty text when its folder cannot be made.
std::string GetServiceSaveDirectory();
std::string GetInputStreamSaveDirectory();
std::string GetCameraSaveDirectory();
std::string GetDeviceSaveDirectory();
std::string GetSceneSaveDirectory();
std::string GetStatsSaveDirectory();

// Removes the temporary files that saves cut short by a crash left in the
// folders above (not making any). Only for a start-up, before anything saves.
void RemoveStaleSaveTemporaries();
