// A camera's worker thread: runs the commands queued for the camera, oldest
// first, and between them drives live view (downloads paced to the camera's
// frame rate, pausing while the manager is busy, status images once a second
// while the camera is busy or gone). One per camera, owned by it.
#pragma once

#include "camera/CameraThreadLoop.h"
#include "platform/Mutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

class Camera;
class CameraCommand;

class CameraCommandProcessor {
public:
    explicit CameraCommandProcessor(Camera* camera);
    CameraCommandProcessor(const CameraCommandProcessor&) = delete;
    CameraCommandProcessor& operator=(const CameraCommandProcessor&) = delete;
    // Stops and joins the thread; queued commands are deleted unexecuted.
    ~CameraCommandProcessor();

    void Start();
    // Ends the thread after its current step, without waiting for it.
    void RequestStop() { running = false; }
    // Ends and joins the thread.
    void Stop() EXCLUDES(mutex);

    // The processor owns `command` from now on.
    void Enqueue(std::unique_ptr<CameraCommand> command);
    bool HasQueuedCommand() EXCLUDES(mutex);

private:
    void Run();
    void RunPass();
    std::unique_ptr<CameraCommand> TakeOldest() EXCLUDES(mutex);
    // Downloads until a frame came (or something else needs the thread); true when one came.
    bool DownloadFrame();
    // Sleeps until `dueMs` on the camera's clock, or until there is other work.
    void WaitForNextFrame(int64_t dueMs);
    void LogFps();

    Camera* const camera;
    std::thread worker;
    std::atomic<bool> running{false};
    Mutex mutex;
    std::deque<std::unique_ptr<CameraCommand>> queue GUARDED_BY(mutex);
    FrameRateLog rateLog{"CameraCommandProcessor"};
};
