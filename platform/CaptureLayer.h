// The platform's video-capture framework as the capture devices use it: camera
// access, the video devices present, capture sessions, and the notices of
// devices coming and going. Process-wide; on Linux the simulation in
// platform/capturesim/ stands behind it (docs/capture-sim.md).
#pragma once

#include "platform/CaptureSession.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The values the platform reports for camera access.
enum class CaptureAuthorization : int32_t {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3,
};

// A video device present now: the platform's own key for it and its name
// (UTF-8; neither ASCII-only nor unique).
struct CaptureDeviceEntry {
    std::string uniqueId;
    std::string name;
};

class CaptureLayer {
public:
    static CaptureAuthorization AuthorizationStatus();
    // Asks the user for camera access; the answer is not awaited.
    static void RequestAccess();
    // The built-in and external video devices, in discovery order.
    static std::vector<CaptureDeviceEntry> Devices();
    // A session for the device with that key; null when it is not present.
    static std::unique_ptr<CaptureSession> CreateSession(const std::string& uniqueId);
    // Calls `connected` or `disconnected` on the main run loop (RunLoop::Main)
    // whenever a device comes or goes, until StopObservingDevices; replaces
    // earlier observers.
    static void ObserveDevices(std::function<void()> connected, std::function<void()> disconnected);
    // Notices still waiting on the main run loop do nothing once this returns.
    static void StopObservingDevices();
};
