// A camera's decoding thread: takes the newest live-view JPEG from the raw
// ring (never an older one), decodes it to RGBA and hands it to the camera,
// paced to the camera's frame rate. While it waits for a raw frame it sleeps
// until one is pushed or it is stopped. One per camera, owned by it.
#pragma once

#include "camera/CameraThreadLoop.h"
#include "platform/Mutex.h"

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
    void RequestStop();
    // Ends and joins the thread.
    void Stop();
    // The camera pushed a raw frame.
    void RawFrameArrived() EXCLUDES(wakeMutex);

    // One frame decoded and handed on; false when no new raw frame is there.
    bool DecodeFrame();

private:
    void Run();
    void RunPass();
    void LogFps();
    void Wake() EXCLUDES(wakeMutex);
    uint64_t Wakes() EXCLUDES(wakeMutex);
    // Until a wake after the `seen` first ones.
    void WaitPast(uint64_t seen) EXCLUDES(wakeMutex);

    Camera* const camera;
    std::thread worker;
    std::atomic<bool> running{false};
    int32_t lastIndex = 0;
    FrameRateLog rateLog{"FrameDecompressor"};
    Mutex wakeMutex;
    ConditionVariable woken;
    // Raw frames pushed and stops asked.
    uint64_t wakes GUARDED_BY(wakeMutex) = 0;
};
