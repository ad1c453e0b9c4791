// The CaptureLayer functions on Linux: the simulated capture layer.
#include "platform/CaptureLayer.h"

#include "platform/capturesim/SimCaptureSystem.h"

using capturesim::SimCaptureSystem;

// The first call into the system also loads the scenario, so the answer already reflects the
// access state set there.
CaptureAuthorization CaptureLayer::AuthorizationStatus()
{
    return SimCaptureSystem::Instance().AuthorizationStatus();
}

void CaptureLayer::RequestAccess()
{
    SimCaptureSystem::Instance().RequestAccess();
}

std::vector<CaptureDeviceEntry> CaptureLayer::Devices()
{
    return SimCaptureSystem::Instance().Devices();
}

// Null when no such device is plugged in or a failure rule matches.
std::unique_ptr<CaptureSession> CaptureLayer::CreateSession(const std::string& uniqueId)
{
    return SimCaptureSystem::Instance().CreateSession(uniqueId);
}

// Observing also opens the control port, and new callbacks replace earlier ones.
void CaptureLayer::ObserveDevices(std::function<void()> connected, std::function<void()> disconnected)
{
    SimCaptureSystem::Instance().ObserveDevices(std::move(connected), std::move(disconnected));
}

// Drops both callbacks first, then closes the control port.
void CaptureLayer::StopObservingDevices()
{
    SimCaptureSystem::Instance().StopObservingDevices();
}
