#include "camera/CameraThreadLoop.h"

#include "core/Logger.h"

#include <exception>

void RunCameraThread(const char* name, const std::atomic<bool>& running, const CameraTiming& timing,
    const std::function<void()>& pass)
{
    while (running) {
        try {
            pass();
            continue;
        } catch (const std::exception& error) {
            Logger::Log(std::string(name) + ": " + error.what(), kLogError);
        } catch (...) {
            Logger::Log(std::string(name) + ": unknown error", kLogError);
        }
        timing.SleepWhile(CameraTiming::kSliceMs, running);
    }
}

void FrameRateLog::Count(int64_t nowMs, const std::string& cameraName)
{
    ++frames;
    if (nowMs - startMs <= CameraTiming::kRateLogMs)
        return;
    Logger::Log(std::string(name) + "::LogFps: " + cameraName + " fps: " + std::to_string(frames), kLogInfo);
    frames = 0;
    startMs = nowMs;
}
