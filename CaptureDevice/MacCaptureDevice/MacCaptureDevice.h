// A capture device over the platform's video-capture framework: camera access,
// the session's status from closed to streaming, and the frames of its
// capture queue paced to the stream frame rate and reordered from B, G, R, A
// to R, G, B, A before the device fits them. Created by the CaptureDeviceManager.
#pragma once

#include "CaptureDevice/ICaptureDevice.h"
#include "CaptureDevice/MacCaptureDevice/AVFoundationCaptureDevice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MacCaptureDevice final : public ICaptureDevice {
public:
    // Waits `ms` milliseconds between two looks at camera access.
    using Pause = std::function<void(int32_t ms)>;

    MacCaptureDevice() = default;
    // Stops streaming and closes; no frame arrives once it has begun.
    ~MacCaptureDevice() override;

    bool OpenSession(const std::string& id) override;
    void CloseSession() override;
    void StartStreaming() override;
    void StopStreaming() override;

    // Appends the ids of the devices present. While camera access is not
    // determined or restricted it looks again, up to ten looks a second apart.
    static void GetAvailableDeviceIds(std::vector<std::string>& ids);
    static void InitDeviceNotifications(ICaptureDeviceNotices* notices);
    static void UninitDeviceNotifications();
    // One frame from the device's capture queue.
    static void DeliverCaptureFrame(const CaptureFrame& frame, MacCaptureDevice* device);
    // The wait between looks at camera access (SleepMs by default); tests shorten it.
    static void SetAccessPause(Pause pause);

private:
    // Too soon after the last frame handed on for the stream frame rate.
    bool IsTooSoon(int64_t arrivalUs) const;
    void HandOn(const CaptureFrame& frame);

    std::unique_ptr<AVFoundationCaptureDevice> captureObject;
    // Touched only on the capture queue (one delivery thread at a time).
    std::optional<int64_t> lastHandedOnUs;
};
