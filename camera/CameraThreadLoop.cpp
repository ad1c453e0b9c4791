/*
 * Repeats a worker's pass until its flag turns false, and counts frames for a periodic log line.
 */
#include "camera/CameraThreadLoop.h"

#include "core/LoggedCall.h"
#include "core/Logger.h"

void RunCameraThread(const char* name, const std::atomic<bool>& running, const CameraTiming& timing,
    const std::function<void()>& pass)
{
    while (running) {
        // The sleep keeps a pass that throws at once from spinning and flooding the log.
        if (!CallLogged(name, pass))
            timing.SleepWhile(CameraTiming::kSliceMs, running);
    }
}

void FrameRateLog::Count(int64_t nowMs, const std::string& cameraName)
{
    ++frames;
    // The frame that closes an interval is already counted, so the next one starts from zero.
    if (nowMs - startMs <= CameraTiming::kRateLogMs)
        return;
    Logger::Log(std::string(name) + "::LogFps: " + cameraName + " fps: " + std::to_string(frames), kLogInfo);
    frames = 0;
    startMs = nowMs;
}
