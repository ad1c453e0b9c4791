/*
 * One worker thread repeats a pass: check the camera's status, wait for a raw frame, decode it,
 * hand it on, then sleep out the rest of the frame period. The wait rests on a counter under
 * wakeMutex that a pushed frame and a stop both raise, so neither is lost between the look for a
 * frame and the wait.
 */
#include "camera/FrameDecompressor.h"

#include "camera/Camera.h"
#include "camera/CameraThreadLoop.h"
#include "camera/CameraTiming.h"
#include "core/Logger.h"

FrameDecompressor::FrameDecompressor(Camera* target)
    : camera(target)
{
    Logger::Log("frame decompressor instantiated", kLogDebug);
}

FrameDecompressor::~FrameDecompressor()
{
    Stop();
    Logger::Log("frame decompressor destroyed", kLogDebug);
}

void FrameDecompressor::RequestStop()
{
    // Cleared before the wake, so that a pass woken by it finds `running` false and leaves its
    // loop instead of waiting again.
    running = false;
    Wake();
}

void FrameDecompressor::Stop()
{
    RequestStop();
    if (worker.joinable())
        worker.join();
}

void FrameDecompressor::RawFrameArrived()
{
    Wake();
}

void FrameDecompressor::Wake()
{
    {
        ScopedLock lock(wakeMutex);
        ++wakes;
    }
    woken.NotifyAll();
}

uint64_t FrameDecompressor::Wakes()
{
    ScopedLock lock(wakeMutex);
    return wakes;
}

void FrameDecompressor::WaitPast(uint64_t seen)
{
    UniqueLock lock(wakeMutex);
    // A count that has moved on since `seen` was read ends the wait at once; a spurious wakeup
    // goes on waiting.
    woken.Wait(lock, [&]() REQUIRES(wakeMutex) { return wakes != seen; });
}

void FrameDecompressor::Start()
{
    rateLog.Start(camera->Timing().Now());
    running = true;
    worker = std::thread(&FrameDecompressor::Run, this);
}

void FrameDecompressor::Run()
{
    RunCameraThread("FrameDecompressor", running, camera->Timing(), [this] { RunPass(); });
}

void FrameDecompressor::RunPass()
{
    const CameraTiming& timing = camera->Timing();
    const int64_t passStart = timing.Now();
    const CameraStatus status = camera->GetStatus();
    if (status != CameraStatus::Streaming && status != CameraStatus::Busy
        && status != CameraStatus::NotFound) {
        timing.SleepWhile(CameraTiming::kSliceMs, running);
        return;
    }
    // Once begun, the wait lasts until a raw frame comes or the decoder stops.
    for (;;) {
        // Counted first, so that a frame pushed after the look below wakes the wait.
        const uint64_t seen = Wakes();
        if (DecodeFrame())
            break;
        if (!running)
            return;
        WaitPast(seen);
    }
    LogFps();
    // Counted from the start of the pass, so waiting and decoding use up part of the period: at 25
    // fps it is 40 ms, and a pass that took 15 ms sleeps 25.
    timing.SleepUntil(passStart, 1000 / camera->GetFps(), running);
}

bool FrameDecompressor::DecodeFrame()
{
    FrameLoan raw = camera->AcquireRawFrame(&lastIndex);
    if (!raw)
        return false;
    auto frame = std::make_unique<Frame>();
    frame->CopyFrom(raw.Get());
    // The copy lets the loan go back before the decoding, so the raw frame is not held through the
    // slow part.
    raw.Release();
    frame->Decompress();
    camera->OnFrame(std::move(frame));
    return true;
}

void FrameDecompressor::LogFps()
{
    rateLog.Count(camera->Timing().Now(), camera->GetModelName() + " (" + camera->GetSerialNumber() + ")");
}
