/*
 * Hands calls from the cameras, capture devices and scenes on to the command manager, with `open`
 * as the gate that each method tests before it touches `manager`. While the gate is shut, calls
 * without a result are dropped, and the others return a fixed answer chosen so that the caller can
 * carry on. No state but the flag is kept here, and arguments are passed on unchanged.
 */
#include "command/UpwardCalls.h"

#include "command/APICommandManager.h"

// The event is taken by value, so one that arrives while closed is freed on return.
void UpwardCalls::PostEvent(std::unique_ptr<Event> event)
{
    if (open)
        manager.PostEvent(std::move(event));
}

uint64_t UpwardCalls::CurrentEventGeneration()
{
    return open ? manager.CurrentEventGeneration() : 0;
}

bool UpwardCalls::IsEventGenerationCurrent(uint64_t generation)
{
    // The test of `open` comes first so that the manager is not reached while closed. A generation
    // 0 handed out while closed is judged by the manager once it is open.
    return !open || manager.IsEventGenerationCurrent(generation);
}

bool UpwardCalls::HandleCameraConnected(uint64_t generation)
{
    return !open || manager.HandleCameraConnected(generation);
}

bool UpwardCalls::HandleCameraDisconnected(
    const std::string& modelName, const std::string& serialNumber, uint64_t generation)
{
    // The closed answer is false here, the opposite of HandleCameraConnected.
    return open && manager.HandleCameraDisconnected(modelName, serialNumber, generation);
}

void UpwardCalls::HandleWifiCameraConnected(uint64_t generation)
{
    if (open)
        manager.HandleWifiCameraConnected(generation);
}

void UpwardCalls::HandleWifiCameraDisconnected(uint64_t generation)
{
    if (open)
        manager.HandleWifiCameraDisconnected(generation);
}

bool UpwardCalls::AddCameraToDefaultScene(
    const std::string& modelName, const std::string& serialNumber, bool wireless, uint64_t generation)
{
    return open && manager.AddCameraToDefaultScene(modelName, serialNumber, wireless, generation);
}

bool UpwardCalls::AddCameraStats(const CameraEvent& event)
{
    if (!open)
        return false;
    // The manager gets a pointer to the caller's event, which the caller still owns. True means
    // only that the event was passed on.
    manager.AddCameraStats(&event);
    return true;
}

void UpwardCalls::DestroyWifiCameraProxy()
{
    if (open)
        manager.DestroyWifiCameraProxy();
}

void UpwardCalls::OnCaptureDeviceConnected()
{
    if (open)
        manager.OnCaptureDeviceConnected();
}

void UpwardCalls::OnCaptureDeviceDisconnected()
{
    if (open)
        manager.OnCaptureDeviceDisconnected();
}

void UpwardCalls::DetachStreamRequestsFromScene(int32_t sceneId)
{
    if (open)
        manager.DetachStreamRequestsFromScene(sceneId);
}

void UpwardCalls::AddSavedCameraToScene(Scene* scene, const std::string& modelName,
    const std::string& serialNumber, const qvxapi::APIFrameModifier& apiModifier)
{
    if (open)
        manager.AddSavedCameraToScene(scene, modelName, serialNumber, apiModifier);
}

void UpwardCalls::AddCaptureDeviceToScene(
    Scene* scene, const std::string& deviceId, const qvxapi::APIFrameModifier& apiModifier)
{
    if (open)
        manager.AddCaptureDeviceToScene(scene, deviceId, apiModifier);
}

void UpwardCalls::AddSavedInputStreamToScene(
    Scene* scene, int32_t id, const qvxapi::APIFrameModifier& apiModifier)
{
    if (open)
        manager.AddSavedInputStreamToScene(scene, id, apiModifier);
}
