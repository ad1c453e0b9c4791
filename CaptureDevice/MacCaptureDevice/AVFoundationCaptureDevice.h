// The platform's side of one capture device: finds the device by id, drives
// one capture session of it (640 x 480, its input, frames to the consumer on
// the session's own thread), and, class-wide, lists the devices and relays
// their coming and going. Owned by a MacCaptureDevice while its session is open.
#pragma once

#include "platform/CaptureSession.h"

#include <memory>
#include <string>
#include <vector>

class ICaptureDeviceNotices;
class MacCaptureDevice;

class AVFoundationCaptureDevice {
public:
    AVFoundationCaptureDevice() = default;
    AVFoundationCaptureDevice(const AVFoundationCaptureDevice&) = delete;
    AVFoundationCaptureDevice& operator=(const AVFoundationCaptureDevice&) = delete;
    // Stops the session and waits for a frame being delivered: none reaches
    // the consumer afterwards.
    ~AVFoundationCaptureDevice();

    // Opens a session of the first device present whose id is `id`, set to
    // 640 x 480 with the device's input; false when any of it fails.
    bool OpenSession(const std::string& id);
    // Frames go to `consumer` from now on (null: nowhere, once no frame is
    // being delivered to the old one).
    void SetFrameConsumer(MacCaptureDevice* consumer);
    void StartStreaming();
    // Returns once no frame is being delivered.
    void StopStreaming();

    // A device's id: its name without any byte outside printable ASCII 32 to 126.
    static std::string DeviceIdOf(const std::string& name);
    // The ids of the devices present, in discovery order, duplicates kept.
    static std::vector<std::string> GetAvailableDeviceIds();
    // Relays the platform's notices to `notices` (may be null: nowhere), once
    // however often called: the first call's notices get them until Uninit.
    static void InitDeviceNotifications(ICaptureDeviceNotices* notices);
    static void UninitDeviceNotifications();

private:
    bool FindCamera(const std::string& id);
    bool AttachCameraToCaptureSession();

    // The platform's key of the device found, and its session.
    std::string deviceKey;
    std::unique_ptr<CaptureSession> session;
};
