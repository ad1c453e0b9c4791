/*
 * Drives one camera session through the platform's capture layer and hands its frames to a
 * consumer. OpenSession must come first, as it finds the camera's key and creates the session that
 * the other instance methods use; without a session they do nothing. Cameras are known outside by
 * an id made from their name, and the same conversion serves both listing and finding, so a listed
 * id can be opened. Observing devices is shared by the whole class and guarded by its own mutex.
 */
#include "CaptureDevice/MacCaptureDevice/AVFoundationCaptureDevice.h"

#include "CaptureDevice/ICaptureDeviceNotices.h"
#include "CaptureDevice/MacCaptureDevice/MacCaptureDevice.h"
#include "core/Logger.h"
#include "platform/CaptureLayer.h"
#include "platform/Mutex.h"

#include <algorithm>
#include <exception>

namespace {

// The notices run on the main run loop, which nothing may end, and only
// queue work for the capture-device manager's thread.
void Relay(ICaptureDeviceNotices* notices, void (ICaptureDeviceNotices::*notice)())
{
    try {
        if (notices != nullptr)
            (notices->*notice)();
    } catch (const std::exception& error) {
        Logger::Log(std::string("AVFoundationCaptureDevice: device notice lost: ") + error.what(), kLogError);
    }
}

Mutex notificationMutex;
bool notificationsRegistered GUARDED_BY(notificationMutex) = false;

} // namespace

AVFoundationCaptureDevice::~AVFoundationCaptureDevice()
{
    if (!session)
        return;
    // Stopped before the sink is taken away. The sink holds a bare pointer to the consumer, so it
    // must be gone before the consumer can be.
    session->StopRunning();
    session->SetFrameSink(nullptr);
}

bool AVFoundationCaptureDevice::OpenSession(const std::string& id)
{
    // Comes first because it sets deviceKey, from which the session is created.
    if (!FindCamera(id))
        return false;
    // A session left by an earlier call, such as one whose input could not be attached, is used
    // again.
    if (!session)
        session = CaptureLayer::CreateSession(deviceKey);
    if (!session || !session->SetPreset640x480())
        return false;
    // A session without its input would run without ever delivering a frame.
    return AttachCameraToCaptureSession();
}

void AVFoundationCaptureDevice::SetFrameConsumer(MacCaptureDevice* consumer)
{
    if (!session)
        return;
    if (consumer == nullptr) {
        session->SetFrameSink(nullptr);
        return;
    }
    // The consumer is captured as a bare pointer and must stay alive until this sink is replaced
    // or the session is deleted.
    session->SetFrameSink(
        [consumer](const CaptureFrame& frame) { MacCaptureDevice::DeliverCaptureFrame(frame, consumer); });
}

void AVFoundationCaptureDevice::StartStreaming()
{
    if (session)
        session->StartRunning();
}

void AVFoundationCaptureDevice::StopStreaming()
{
    if (session)
        session->StopRunning();
}

// In UTF-8 "Caméra" loses both bytes of its é and becomes "Camra". Names that differ only in
// dropped bytes get the same id, and a name without printable ASCII gets an empty one.
std::string AVFoundationCaptureDevice::DeviceIdOf(const std::string& name)
{
    std::string id;
    std::copy_if(name.begin(), name.end(), std::back_inserter(id), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 32 && byte <= 126;
    });
    return id;
}

std::vector<std::string> AVFoundationCaptureDevice::GetAvailableDeviceIds()
{
    std::vector<std::string> ids;
    for (const CaptureDeviceEntry& device : CaptureLayer::Devices())
        ids.push_back(DeviceIdOf(device.name));
    return ids;
}

void AVFoundationCaptureDevice::InitDeviceNotifications(ICaptureDeviceNotices* notices)
{
    ScopedLock lock(notificationMutex);
    if (notificationsRegistered)
        return;
    CaptureLayer::ObserveDevices(
        [notices] { Relay(notices, &ICaptureDeviceNotices::OnCaptureDeviceConnected); },
        [notices] { Relay(notices, &ICaptureDeviceNotices::OnCaptureDeviceDisconnected); });
    // Set only after the observers are in place, so if registering throws, a later call can try
    // again.
    notificationsRegistered = true;
}

void AVFoundationCaptureDevice::UninitDeviceNotifications()
{
    ScopedLock lock(notificationMutex);
    if (!notificationsRegistered)
        return;
    CaptureLayer::StopObservingDevices();
    // From here on InitDeviceNotifications can register again, with other notices.
    notificationsRegistered = false;
}

bool AVFoundationCaptureDevice::FindCamera(const std::string& id)
{
    // Cleared first, so a failed search leaves no key of an earlier camera behind.
    deviceKey.clear();
    for (const CaptureDeviceEntry& device : CaptureLayer::Devices()) {
        if (DeviceIdOf(device.name) == id) {
            // Cameras with equal names share an id, and the first one listed is taken; the
            // platform's key then tells them apart.
            deviceKey = device.uniqueId;
            return true;
        }
    }
    return false;
}

bool AVFoundationCaptureDevice::AttachCameraToCaptureSession()
{
    return session && session->AttachInput();
}
