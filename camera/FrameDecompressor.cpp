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

void FrameDecompressor::Stop()
{
    running = false;
    if (worker.joinable())
        worker.join();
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
    while (!DecodeFrame()) {
        if (!running)
            return;
        timing.Sleep(1);
    }
    LogFps();
    timing.SleepUntil(passStart, 1000 / camera->GetFps(), running);
}

bool FrameDecompressor::DecodeFrame()
{
    FrameLoan raw = camera->AcquireRawFrame(&lastIndex);
    if (!raw)
        return false;
    auto frame = std::make_unique<Frame>();
    frame->CopyFrom(raw.Get());
    raw.Release();
    frame->Decompress();
    camera->OnFrame(std::move(frame));
    return true;
}

void FrameDecompressor::LogFps()
{
    rateLog.Count(camera->Timing().Now(), camera->GetModelName() + " (" + camera->GetSerialNumber() + ")");
}
