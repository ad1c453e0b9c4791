/*
 * Holds the list of capture devices and changes it for its callers and for the platform's device
 * events. Callers work on the devices under deviceLock, while AddEvent only queues a type that the
 * event thread takes up in ProcessEvents. An event does not name a device, so its handler lists
 * what is present and goes through the held devices to see which are concerned. Held devices that
 * are to be deleted are first moved out of the list and go once deviceLock is released.
 */
#include "CaptureDevice/CaptureDeviceManager.h"

#include "CaptureDevice/MacCaptureDevice/MacCaptureDevice.h"
#include "core/Logger.h"
#include "imaging/StatusPictures.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

// How long the event thread waits for an event before it looks again.
constexpr auto kIdleWait = std::chrono::milliseconds(250);

bool Contains(const std::vector<std::string>& ids, const std::string& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

CaptureDeviceManager::CaptureDeviceManager(ICaptureDeviceNotices* notices)
{
    // The thread runs before notices are observed, so even a notice that comes at once has a
    // thread to work off its event.
    eventThread = std::thread(&CaptureDeviceManager::ProcessEvents, this);
    MacCaptureDevice::InitDeviceNotifications(notices);
    Logger::Log("capture device manager instantiated", kLogDebug);
}

CaptureDeviceManager::~CaptureDeviceManager()
{
    // The event thread still runs here, but with the list empty its handlers find nothing to open
    // or close.
    DestroyAllDevices();
    MacCaptureDevice::UninitDeviceNotifications();
    {
        // Changed under eventLock so that it cannot fall between the event thread's check of its
        // wait condition and its going to sleep. Otherwise the wake-up could be missed and the
        // join would last until kIdleWait is over.
        ScopedLock lock(eventLock);
        running = false;
    }
    eventQueued.NotifyAll();
    eventThread.join();
    {
        ScopedLock lock(eventLock);
        // Events still queued at the stop are dropped, not worked off.
        events.clear();
    }
    Logger::Log("capture device manager destroyed", kLogDebug);
}

void CaptureDeviceManager::ForEachDevice(const DeviceFunction& fn)
{
    ScopedLock lock(deviceLock);
    for (const auto& device : devices)
        fn(*device);
}

bool CaptureDeviceManager::WithDevice(const std::string& id, const DeviceFunction& fn)
{
    ScopedLock lock(deviceLock);
    for (const auto& device : devices) {
        if (device->GetDeviceId() == id) {
            fn(*device);
            return true;
        }
    }
    return false;
}

size_t CaptureDeviceManager::GetDeviceCount()
{
    ScopedLock lock(deviceLock);
    return devices.size();
}

std::unique_ptr<ICaptureDevice> CaptureDeviceManager::CreateDevice()
{
    return std::make_unique<MacCaptureDevice>();
}

bool CaptureDeviceManager::OpenDevice(const std::string& id)
{
    // Held from the search to the push_back, so two calls with one id cannot both miss it and add
    // it twice.
    ScopedLock lock(deviceLock);
    const bool held = std::any_of(
        devices.begin(), devices.end(), [&](const auto& device) { return device->GetDeviceId() == id; });
    if (held)
        return true;
    std::unique_ptr<ICaptureDevice> device = CreateDevice();
    if (!device->OpenSession(id))
        return false;
    devices.push_back(std::move(device));
    return true;
}

void CaptureDeviceManager::CloseAllDevices()
{
    ScopedLock lock(deviceLock);
    for (const auto& device : devices)
        device->CloseSession();
}

void CaptureDeviceManager::DestroyDevice(const std::string& id)
{
    // Deleted outside the lock: a device joins its delivery on the way out.
    DeviceList taken = TakeDevices(id, false);
}

void CaptureDeviceManager::DestroyAllDevices()
{
    DeviceList taken;
    {
        ScopedLock lock(deviceLock);
        // The swap only exchanges pointers, so the lock is held briefly and the device destructors
        // run after it.
        taken.swap(devices);
    }
    for (auto& device : taken)
        device.reset();
}

void CaptureDeviceManager::RemoveDevice(const std::string& id)
{
    // The temporary list deletes its devices before SaveDevices takes its locks, and the file is
    // written from a list that no longer has the id. It is written even when no device matched.
    TakeDevices(id, true).clear();
    SaveDevices();
}

void CaptureDeviceManager::GetAvailableDevices(std::vector<std::string>& ids, bool dropHeld)
{
    MacCaptureDevice::GetAvailableDeviceIds(ids);
    if (!dropHeld)
        return;
    ScopedLock lock(deviceLock);
    // Drops every equal id: with one "cam" held, "cam", "cam", "usb" becomes "usb".
    for (const auto& device : devices)
        std::erase(ids, device->GetDeviceId());
}

void CaptureDeviceManager::AddEvent(DeviceEventType type)
{
    {
        ScopedLock lock(eventLock);
        events.push_back(type);
    }
    // Logged before the event thread is woken, so the line comes before what it does.
    Logger::Log(type == DeviceEventType::kAdded ? "AddEvent: device added event queued"
                                                : "AddEvent: device removed event queued",
        kLogInfo);
    eventQueued.NotifyOne();
}

void CaptureDeviceManager::ProcessEvents()
{
    while (running) {
        DeviceEventType type;
        // False after an idle wait or at the stop; either way the loop looks at running again.
        if (!TakeEvent(&type))
            continue;
        // An exception that left the thread function would end the whole process, so a failed
        // event is logged and the next one is taken.
        try {
            if (type == DeviceEventType::kAdded)
                OnDevicesAdded();
            else
                OnDevicesRemoved();
        } catch (const std::exception& error) {
            Logger::Log(std::string("CaptureDeviceManager::ProcessEvents: ") + error.what(), kLogError);
        }
    }
}

bool CaptureDeviceManager::TakeEvent(DeviceEventType* type)
{
    UniqueLock lock(eventLock);
    eventQueued.WaitFor(
        lock, kIdleWait, [this]() REQUIRES(eventLock) { return !events.empty() || !running; });
    // Empty here means that the wait timed out or the manager is stopping.
    if (events.empty())
        return false;
    *type = events.front();
    events.pop_front();
    return true;
}

void CaptureDeviceManager::OnDevicesAdded()
{
    std::vector<std::string> present;
    MacCaptureDevice::GetAvailableDeviceIds(present);
    ScopedLock lock(deviceLock);
    for (const auto& device : devices) {
        const std::string id = device->GetDeviceId();
        // With A streaming, B closed and C closed but absent, only B is opened and started.
        if (device->GetStatus() == CaptureDeviceStatus::Streaming || !Contains(present, id))
            continue;
        // A device whose session is still open only logs a warning here.
        device->OpenSession(id);
        device->StartStreaming();
    }
}

void CaptureDeviceManager::OnDevicesRemoved()
{
    std::vector<std::string> present;
    MacCaptureDevice::GetAvailableDeviceIds(present);
    ScopedLock lock(deviceLock);
    // Each removal event treats every held device that is absent, including one that an earlier
    // event has already closed.
    for (const auto& device : devices) {
        if (Contains(present, device->GetDeviceId()))
            continue;
        // Closing waits for a frame being delivered, so no live frame can
        // come after the no-device image.
        device->CloseSession();
        device->OnFrame(StatusPictures::Show(Frame::StatusImage::NoDevice));
    }
}

// With ids a, b, a in the list and a asked for, `all` takes both and leaves b; otherwise the first
// is taken and b, a stay. The devices are handed back alive, so the caller deletes them after the
// lock is released.
CaptureDeviceManager::DeviceList CaptureDeviceManager::TakeDevices(const std::string& id, bool all)
{
    DeviceList taken;
    ScopedLock lock(deviceLock);
    for (auto device = devices.begin(); device != devices.end();) {
        if ((*device)->GetDeviceId() != id) {
            ++device;
            continue;
        }
        taken.push_back(std::move(*device));
        // The pointer was moved out and is null, so erasing it deletes no device. erase gives the
        // next position, which is why this branch does not advance.
        device = devices.erase(device);
        if (!all)
            break;
    }
    return taken;
}
