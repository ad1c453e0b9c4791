// A camera's decoding thread: takes the newest live-view JPEG from the raw
// ring (never an older one), decodes it to RGBA and hands it to the camera,
// paced to the camera's frame rate. One per camera, owned by it.
#pragma once

#include "camera/CameraThreadLoop.h"

#include <atomic>
#include <cstdint>
#include <thread>

class Camera;

class FrameDecompressor {
public:
    explicit FrameDecompressor(Camera* camera);
    FrameDecompressor(const FrameDecompressor&) = delete;
    FrameDecompressor& operator=(const FrameDecompressor&) = delete;
    ~FrameDecompressor();

    void Start();
    void RequestStop() { running = false; }
    // Ends and joins the thread.
    void Stop();

    // One frame decoded and handed on; false when no new raw frame is there.
    bool DecodeFrame();

private:
    void Run();
    void RunPass();
    void LogFps();

    Camera* const camera;
    std::thread worker;
    std::atomic<bool> running{false};
    int32_t lastIndex = 0;
    FrameRateLog rateLog{"FrameDecompressor"};
};
