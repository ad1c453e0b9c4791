// Collects a camera's setting changes reported by the SDK and, once they have
// settled, reloads the camera's settings once and tells the settings
// application. One per camera, embedded in it, with a thread of its own.
#pragma once

#include "camera/PropertyEvent.h"
#include "platform/Mutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>

class Camera;

class CameraSettingEventHandler {
public:
    explicit CameraSettingEventHandler(Camera* camera);
    CameraSettingEventHandler(const CameraSettingEventHandler&) = delete;
    CameraSettingEventHandler& operator=(const CameraSettingEventHandler&) = delete;
    ~CameraSettingEventHandler();

    void Start();
    // Ends the thread after its current step, without waiting for it.
    void RequestStop() { running = false; }
    // Joins the thread; pending changes are dropped.
    void Stop() EXCLUDES(mutex);

    // Keeps the latest change per setting property; other properties are ignored.
    void PushEvent(const PropertyEvent& event);
    // Reloads once no change came for CameraTiming::kSettingQuietMs, or
    // kSettingLatestMs after the oldest pending change; true when it did.
    bool ProcessEvents() EXCLUDES(mutex);

private:
    void Run();

    Camera* const camera;
    std::thread worker;
    std::atomic<bool> running{false};
    // Never held through the reload.
    Mutex mutex;
    std::map<uint32_t, PropertyEvent> pending GUARDED_BY(mutex);
    int64_t lastPushMs GUARDED_BY(mutex) = 0;
    int64_t oldestPushMs GUARDED_BY(mutex) = 0;
};
