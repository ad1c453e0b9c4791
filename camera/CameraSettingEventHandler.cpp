/*
 * Turns a burst of setting changes into one reload on a worker thread. PushEvent notes each
 * setting change and its time under the mutex. Run polls ProcessEvents, which clears the notes
 * once they are quiet or overdue, reloads while the camera is held busy and then posts
 * SettingChanged.
 */
#include "camera/CameraSettingEventHandler.h"

#include "camera/Camera.h"
#include "camera/CameraEvent.h"
#include "camera/CameraSettings.h"
#include "camera/CameraThreadLoop.h"
#include "camera/CameraTiming.h"
#include "core/Logger.h"

CameraSettingEventHandler::CameraSettingEventHandler(Camera* target)
    : camera(target)
{
    Logger::Log("camera setting event handler instantiated", kLogDebug);
}

CameraSettingEventHandler::~CameraSettingEventHandler()
{
    Stop();
    Logger::Log("camera setting event handler destroyed", kLogDebug);
}

void CameraSettingEventHandler::Start()
{
    // Set before the thread exists, because Run ends as soon as it reads false.
    running = true;
    worker = std::thread(&CameraSettingEventHandler::Run, this);
}

void CameraSettingEventHandler::Stop()
{
    running = false;
    // Joined before the mutex is taken: the worker locks it in ProcessEvents, so holding it here
    // could block both. The check allows a second Stop, or one without Start.
    if (worker.joinable())
        worker.join();
    ScopedLock lock(mutex);
    pending.clear();
}

void CameraSettingEventHandler::PushEvent(const PropertyEvent& event)
{
    if (!CameraSettings::IsSettingProperty(event.property))
        return;
    const int64_t now = camera->Timing().Now();
    ScopedLock lock(mutex);
    // Only the first change of a batch sets this time, so a steady stream cannot put off the
    // reload for ever.
    if (pending.empty())
        oldestPushMs = now;
    pending[event.property] = event;
    lastPushMs = now;
}

bool CameraSettingEventHandler::ProcessEvents()
{
    {
        // A push that slips in after this reading can make the difference negative, which counts
        // as not quiet.
        const int64_t now = camera->Timing().Now();
        ScopedLock lock(mutex);
        if (pending.empty())
            return false;
        const bool quiet = now - lastPushMs >= CameraTiming::kSettingQuietMs;
        const bool due = now - oldestPushMs >= CameraTiming::kSettingLatestMs;
        if (!quiet && !due)
            return false;
        // Every pending change is this camera's: one reload covers them all.
        pending.clear();
    }
    // Outside the lock: the busy wait and the reload take their time, and
    // the SDK's callbacks keep pushing meanwhile.
    {
        // A change pushed from here on finds the map empty and starts a new batch, so it gets a
        // reload of its own.
        CameraBusy::Scope busy = camera->HoldCameraBusy();
        camera->ReloadSettings();
    }
    PostCameraEvent(CameraEvent::Make(CameraEventType::SettingChanged, *camera));
    return true;
}

void CameraSettingEventHandler::Run()
{
    RunCameraThread("CameraSettingEventHandler", running, camera->Timing(), [this] {
        ProcessEvents();
        camera->Timing().SleepWhile(CameraTiming::kSliceMs, running);
    });
}
