// The command manager's reactions to cameras and capture devices coming and going.
#include "command/APICommandManager.h"

void APICommandManager::OnCaptureDeviceConnected()
{
    captureDeviceManager.AddEvent(DeviceEventType::kAdded);
}

void APICommandManager::OnCaptureDeviceDisconnected()
{
    captureDeviceManager.AddEvent(DeviceEventType::kRemoved);
}
