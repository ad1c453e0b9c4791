// One capture session of the platform's video-capture framework: a device's
// input at 640 x 480, delivering 32-bit BGRA frames to a sink on the session's
// own delivery thread while it runs. Owned by the capture object that opened it;
// its end stops it and waits for a delivery in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// One delivered frame: bytes B, G, R, A per pixel, rows `bytesPerRow` apart
// (often more than 4 x width). The bytes are valid only during the sink call.
struct CaptureFrame {
    const uint8_t* data = nullptr;
    size_t length = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerRow = 0;
    // When the frame arrived, in microseconds of the layer's steady clock.
    int64_t arrivalUs = 0;
};

class CaptureSession {
public:
    using FrameSink = std::function<void(const CaptureFrame& frame)>;

    virtual ~CaptureSession() = default;

    // False when the device cannot take the 640 x 480 preset.
    virtual bool SetPreset640x480() = 0;
    // Adds the device's input to the session; false when it cannot be added
    // (a session without it runs without delivering frames).
    virtual bool AttachInput() = 0;
    // Replaces the sink (null: none); returns only when no delivery into the
    // old sink is in progress.
    virtual void SetFrameSink(FrameSink sink) = 0;
    virtual void StartRunning() = 0;
    // Returns only when no delivery is in progress; none follows until the next start.
    virtual void StopRunning() = 0;

protected:
    CaptureSession() = default;
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;
};
