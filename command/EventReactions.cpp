// The command manager's reactions to cameras and capture devices coming and
// going. The camera reactions run from CameraEvent::Send on the event sender's
// thread; scene 0, the Wi-Fi proxy and headless streaming join them as their
// parts arrive.
#include "command/APICommandManager.h"

#include "camera/CameraEvent.h"
#include "core/GlobalSettings.h"

bool APICommandManager::HandleCameraConnected()
{
    std::scoped_lock operations(operationsMutex);
    if (GlobalSettings::IsHeadlessMode())
        return true;
    if (cameraManager.GetStreamingCameraCount() >= CameraManager::kMaxStreamingCameras)
        return false;
    CameraBusy::Scope busy = cameraManager.HoldApiBusy();
    cameraManager.AutoOpenCameras();
    return true;
}

bool APICommandManager::HandleCameraDisconnected(
    const std::string& modelName, const std::string& serialNumber)
{
    std::scoped_lock operations(operationsMutex);
    return RemoveCameraFromDefaultScene(modelName, serialNumber);
}

bool APICommandManager::RemoveCameraFromDefaultScene(const std::string&, const std::string&)
{
    return false;
}

void APICommandManager::HandleWifiCameraConnected()
{}

void APICommandManager::HandleWifiCameraDisconnected()
{}

bool APICommandManager::AddCameraToDefaultScene(const std::string&, const std::string&, bool)
{
    return false;
}

void APICommandManager::AddCameraStats(const CameraEvent* event)
{
    if (event == nullptr)
        return;
    std::scoped_lock operations(operationsMutex);
    dataCollector.AddCameraStats(event->GetModelName(), event->GetSerialNumber(), event->IsWireless(),
        event->GetFps(), event->GetFrameWidth(), event->GetFrameHeight());
}

void APICommandManager::OnCaptureDeviceConnected()
{
    captureDeviceManager.AddEvent(DeviceEventType::kAdded);
}

void APICommandManager::OnCaptureDeviceDisconnected()
{
    captureDeviceManager.AddEvent(DeviceEventType::kRemoved);
}
