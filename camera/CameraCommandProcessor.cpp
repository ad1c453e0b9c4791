/*
 * Runs a loop on its own thread in which a pass does one thing: a queued command, a turn of live
 * view, or a wait. Without a command, the camera's status and the manager's busy state decide.
 * Other threads reach the loop through the queue, which the mutex guards, and the running flag.
 * Nothing wakes the loop for new work; it notices by looking again, so the wait between frames is
 * cut into slices.
 */
#include "camera/CameraCommandProcessor.h"

#include "camera/Camera.h"
#include "camera/CameraCommand.h"
#include "camera/CameraThreadLoop.h"
#include "camera/CameraTiming.h"
#include "camera/DownloadEvfCommand.h"
#include "core/Logger.h"

#include <algorithm>

namespace {

std::string NameOf(Camera* camera)
{
    return camera->GetModelName() + " (" + camera->GetSerialNumber() + ")";
}

} // namespace

CameraCommandProcessor::CameraCommandProcessor(Camera* target)
    : camera(target)
{
    Logger::Log("camera command processor instantiated", kLogDebug);
}

CameraCommandProcessor::~CameraCommandProcessor()
{
    // The thread is joined before the queue is cleared, so no command is still running and no
    // member is in use when they go.
    Stop();
    {
        ScopedLock lock(mutex);
        queue.clear();
    }
    Logger::Log("camera command processor destroyed", kLogDebug);
}

void CameraCommandProcessor::Stop()
{
    running = false;
    // After a join the thread is no longer joinable, so a second Stop is harmless. The worker
    // itself must not call this, as it would join itself.
    if (worker.joinable())
        worker.join();
}

void CameraCommandProcessor::Start()
{
    rateLog.Start(camera->Timing().Now());
    // Set before the thread exists, because the loop and its waits read it. Start needs a Stop
    // before it is called again: assigning over a joinable std::thread terminates the program.
    running = true;
    worker = std::thread(&CameraCommandProcessor::Run, this);
}

void CameraCommandProcessor::Enqueue(std::unique_ptr<CameraCommand> command)
{
    if (!command)
        return;
    ScopedLock lock(mutex);
    queue.push_back(std::move(command));
}

bool CameraCommandProcessor::HasQueuedCommand()
{
    ScopedLock lock(mutex);
    return !queue.empty();
}

std::unique_ptr<CameraCommand> CameraCommandProcessor::TakeOldest()
{
    ScopedLock lock(mutex);
    if (queue.empty())
        return nullptr;
    // The command leaves the queue under the lock but is run by the caller without it, so Enqueue
    // never waits for an SDK call to finish.
    std::unique_ptr<CameraCommand> command = std::move(queue.front());
    queue.pop_front();
    return command;
}

void CameraCommandProcessor::Run()
{
    RunCameraThread("CameraCommandProcessor", running, camera->Timing(), [this] { RunPass(); });
}

void CameraCommandProcessor::RunPass()
{
    const CameraTiming& timing = camera->Timing();
    const int64_t passStart = timing.Now();
    // Queued commands always go before live view; their codes are their own business.
    if (std::unique_ptr<CameraCommand> command = TakeOldest()) {
        command->Execute();
        return;
    }
    switch (camera->GetStatus()) {
    case CameraStatus::Streaming:
        if (camera->IsManagerBusy()) {
            // The change is conditional because SDK threads set the status too: a NotFound stored
            // since the switch read it must not be overwritten with Paused.
            if (camera->ChangeStatus(CameraStatus::Streaming, CameraStatus::Paused))
                Logger::Log("CameraCommandProcessor: pausing streaming for " + NameOf(camera), kLogInfo);
            return;
        }
        if (DownloadFrame()) {
            LogFps();
            // Paced from the start of the pass, so download time counts toward the interval. At 25
            // fps a pass begun at 5000 is due at 5040; a download of 30 ms leaves 10 ms to wait.
            // GetFps is at least 1, which keeps the division valid.
            WaitForNextFrame(passStart + 1000 / camera->GetFps());
        }
        return;
    case CameraStatus::Paused:
        if (camera->IsManagerBusy()) {
            timing.SleepWhile(CameraTiming::kSliceMs, running);
        } else if (camera->ChangeStatus(CameraStatus::Paused, CameraStatus::Streaming)) {
            Logger::Log("CameraCommandProcessor: unpausing streaming for " + NameOf(camera), kLogInfo);
        }
        return;
    case CameraStatus::Busy:
    case CameraStatus::NotFound:
        DownloadEvfCommand(camera).Execute();
        timing.SleepWhile(CameraTiming::kStatusImageMs, running);
        return;
    default:
        timing.SleepWhile(CameraTiming::kSliceMs, running);
        return;
    }
}

bool CameraCommandProcessor::DownloadFrame()
{
    // "No image yet" is retried every millisecond, but a queued command, a
    // pause or a status change gets the thread at the next pass.
    while (running) {
        if (DownloadEvfCommand(camera).Execute() == KPX_ERR_OK)
            return true;
        if (camera->GetStatus() != CameraStatus::Streaming || HasQueuedCommand() || camera->IsManagerBusy())
            return false;
        camera->Timing().Sleep(1);
    }
    return false;
}

void CameraCommandProcessor::WaitForNextFrame(int64_t dueMs)
{
    // A queued command or a pause does not wait for the frame interval.
    constexpr int32_t kLookMs = 10;
    const CameraTiming& timing = camera->Timing();
    // A frame that is already late still gives 1 ms, so the loop sleeps at least once between
    // downloads while running.
    const int64_t left = std::max<int64_t>(dueMs - timing.Now(), 1);
    for (int64_t slept = 0; slept < left && running; slept += kLookMs) {
        // The last slice is cut to what is left: 25 ms are slept as 10, 10 and 5.
        timing.Sleep(static_cast<int32_t>(std::min<int64_t>(left - slept, kLookMs)));
        if (HasQueuedCommand() || camera->IsManagerBusy())
            return;
    }
}

void CameraCommandProcessor::LogFps()
{
    rateLog.Count(camera->Timing().Now(), NameOf(camera));
}
