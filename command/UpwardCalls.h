// The calls the devices and scenes make upward, answered by the command
// manager that owns this: camera events and their reactions, capture-device
// notices, the scene manager's stream-request and saved-source calls, and the
// input streams' events. Each reaches the command manager only while it is
// open (from the end of the command manager's construction to the start of its
// destruction, while GetInstance names it); before and after, each does what
// its caller does where nobody is above: nothing.
#pragma once

#include "CaptureDevice/ICaptureDeviceNotices.h"
#include "camera/ICameraEvents.h"
#include "platform/ThreadSafety.h"
#include "scene/ISceneManagerOwner.h"

#include <atomic>

class APICommandManager;

class UpwardCalls final : public ICameraEvents, public ICaptureDeviceNotices, public ISceneManagerOwner {
public:
    explicit UpwardCalls(APICommandManager& owner)
        : manager(owner)
    {}

    void Open() { open = true; }
    void Close() { open = false; }

    void PostEvent(std::unique_ptr<Event> event) override;

    // ICameraEvents. While closed an event is of generation 0 and current.
    uint64_t CurrentEventGeneration() override;
    bool IsEventGenerationCurrent(uint64_t generation) override;
    // While closed a connection counts as accepted: nothing is sent for it.
    bool HandleCameraConnected(uint64_t generation) override;
    bool HandleCameraDisconnected(
        const std::string& modelName, const std::string& serialNumber, uint64_t generation) override;
    void HandleWifiCameraConnected(uint64_t generation) override;
    void HandleWifiCameraDisconnected(uint64_t generation) override;
    bool AddCameraToDefaultScene(const std::string& modelName, const std::string& serialNumber, bool wireless,
        uint64_t generation) override;
    bool AddCameraStats(const CameraEvent& event) override;
    // The camera manager calls this with the operations lock its own callers
    // hold, through ICameraEvents, where the analysis cannot follow the lock.
    void DestroyWifiCameraProxy() NO_THREAD_SAFETY_ANALYSIS override;

    // ICaptureDeviceNotices.
    void OnCaptureDeviceConnected() override;
    void OnCaptureDeviceDisconnected() override;

    // ISceneManagerOwner.
    void DetachStreamRequestsFromScene(int32_t sceneId) override;
    void AddSavedCameraToScene(Scene* scene, const std::string& modelName, const std::string& serialNumber,
        const qvxapi::APIFrameModifier& apiModifier) override;
    void AddCaptureDeviceToScene(
        Scene* scene, const std::string& deviceId, const qvxapi::APIFrameModifier& apiModifier) override;
    void AddSavedInputStreamToScene(
        Scene* scene, int32_t id, const qvxapi::APIFrameModifier& apiModifier) override;

private:
    APICommandManager& manager;
    std::atomic<bool> open{false};
};
