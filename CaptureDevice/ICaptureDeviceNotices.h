// Where the platform's notices of capture devices coming and going go: to the
// command manager, which queues a device event for the capture-device
// manager's thread. The command manager hands it to the CaptureDeviceManager
// it makes; tests hand in a recording fake. Called on the main run loop, so
// each returns at once.
#pragma once

class ICaptureDeviceNotices {
public:
    virtual void OnCaptureDeviceConnected() = 0;
    virtual void OnCaptureDeviceDisconnected() = 0;

protected:
    ICaptureDeviceNotices() = default;
    ICaptureDeviceNotices(const ICaptureDeviceNotices&) = delete;
    ICaptureDeviceNotices& operator=(const ICaptureDeviceNotices&) = delete;
    ~ICaptureDeviceNotices() = default;
};
