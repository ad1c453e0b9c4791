// The top of a camera's worker threads (command processor, frame decompressor,
// setting event handler): one pass after another while running, with what a
// pass throws logged instead of ending the process. Also their shared rate log.
#pragma once

#include "camera/CameraTiming.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// Runs `pass` until `running` is false; after a pass that throws, logs it
// with `name` and sleeps a slice.
void RunCameraThread(const char* name, const std::atomic<bool>& running, const CameraTiming& timing,
    const std::function<void()>& pass);

// Counts frames and logs "<name>::LogFps: <camera> fps: <count>" once more
// than CameraTiming::kRateLogMs has passed since the last line.
class FrameRateLog {
public:
    explicit FrameRateLog(const char* ownerName)
        : name(ownerName)
    {}

    void Start(int64_t nowMs) { startMs = nowMs; }
    void Count(int64_t nowMs, const std::string& cameraName);

private:
    const char* const name;
    int32_t frames = 0;
    int64_t startMs = 0;
};
