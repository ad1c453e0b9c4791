/*
 * Runs one session's delivery thread, which waits for a frame from the SimCaptureSystem, renders
 * it and calls the sink. The other calls pass to the system under the session's number. The
 * session's own mutexes are taken before the system's, never the other way round.
 */
#include "platform/capturesim/SimCaptureSession.h"

#include "platform/capturesim/SimCaptureSystem.h"
#include "platform/capturesim/SimFramePattern.h"

#include <cstdio>
#include <exception>
#include <vector>

namespace capturesim {

SimCaptureSession::SimCaptureSession(SimCaptureSystem& owner, uint64_t sessionNumber)
    : system(owner)
    , number(sessionNumber)
{}

// The thread is joined before the entry is erased, so Deliver has ended by the time its number
// becomes unknown.
SimCaptureSession::~SimCaptureSession()
{
    StopRunning();
    system.EndSession(number);
}

bool SimCaptureSession::SetPreset640x480()
{
    return system.SetPreset(number);
}

bool SimCaptureSession::AttachInput()
{
    return system.AttachInput(number);
}

// Waits for a delivery in progress, a held one included, so the old sink is not running once this
// returns.
void SimCaptureSession::SetFrameSink(FrameSink newSink)
{
    ScopedLock lock(sinkMutex);
    sink = std::move(newSink);
    system.NoteSink(number, bool(sink));
}

void SimCaptureSession::StartRunning()
{
    ScopedLock lock(runMutex);
    // Comes before the thread is made: after an earlier stop the entry is still marked as
    // stopping, and Deliver would end at once.
    system.StartRunning(number);
    if (!deliveryThread.joinable())
        deliveryThread = std::thread(&SimCaptureSession::Deliver, this);
}

// Joins the thread, so no sink call follows its return; a held delivery delays it until the hold
// ends. It must not be called from the sink, where the thread would join itself.
void SimCaptureSession::StopRunning()
{
    ScopedLock lock(runMutex);
    system.StopRunning(number);
    if (deliveryThread.joinable())
        deliveryThread.join();
}

void SimCaptureSession::Deliver()
{
    try {
        std::vector<uint8_t> pixels;
        while (const auto next = system.WaitForFrame(number)) {
            SimFramePattern::Render(next->number, next->width, next->height, next->bytesPerRow, &pixels);
            // Rendering is done before the lock, so SetFrameSink waits only for the hold and the
            // sink call.
            ScopedLock lock(sinkMutex);
            system.WaitWhileHeld(number);
            // The time is read after the hold, so a held frame carries the time of its release.
            // The frame points into `pixels`, which the next round reuses, so the sink must copy
            // what it keeps.
            const CaptureFrame frame{
                pixels.data(), pixels.size(), next->width, next->height, next->bytesPerRow, system.NowUs()};
            if (sink)
                sink(frame);
            system.NoteDelivery(number, next->number, bool(sink));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "capturesim: delivery stopped: %s\n", error.what());
    }
}

} // namespace capturesim
