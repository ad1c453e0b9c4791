// The capture devices the service uses: opened and deleted on request, kept in
// the saved file "Device/devices", and followed as they come and go through
// queued device events that its own thread works off (a device that comes
// back is opened and started again; one that goes shows the no-device image).
// The APICommandManager owns the one instance and is where the platform's
// notices of devices coming and going are relayed (it queues them back here).
//
// Locks: fileLock (the saved file); deviceLock (the list, and every session
// operation on a held device); eventLock (the queue), held with no other.
// Devices are listed before deviceLock is taken, since listing may wait
// seconds for the user's camera-access answer.
#pragma once

#include "CaptureDevice/ICaptureDevice.h"
#include "core/OpenFile.h"
#include "platform/Mutex.h"
#include "protobuf/QVXServiceAPI.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class ICaptureDeviceNotices;

// Every type but kAdded counts as a removal.
enum class DeviceEventType : int32_t {
    kAdded = 0,
    kRemoved = 1,
};

class CaptureDeviceManager {
public:
    using DeviceFunction = std::function<void(ICaptureDevice& device)>;

    // Records of more devices than this in the saved file are not loaded.
    static constexpr int kMaxSavedDevices = 64;
    static constexpr size_t kMaxFileBytes = kMaxSavedFileBytes;

    // Starts the event thread and observes devices coming and going: the
    // platform's notices go to `notices` (may be null: nowhere), which must
    // outlive the manager.
    explicit CaptureDeviceManager(ICaptureDeviceNotices* notices = nullptr);
    CaptureDeviceManager(const CaptureDeviceManager&) = delete;
    CaptureDeviceManager& operator=(const CaptureDeviceManager&) = delete;
    ~CaptureDeviceManager();

    // `fn` on every held device in list order, under deviceLock: what a caller
    // does with a device cannot overlap another session operation on it, and
    // no device can be deleted meanwhile.
    void ForEachDevice(const DeviceFunction& fn);
    // `fn` on the first held device with that id, under deviceLock; false
    // (and `fn` not called) when there is none.
    bool WithDevice(const std::string& id, const DeviceFunction& fn);
    size_t GetDeviceCount();

    // A new closed device, not held.
    static std::unique_ptr<ICaptureDevice> CreateDevice();
    // True at once for a held id; otherwise a new device is opened (not
    // started) and held, or deleted when its open fails.
    bool OpenDevice(const std::string& id);
    // Closes every held device; they stay held.
    void CloseAllDevices();
    // The first device with that id leaves the list and is deleted; the file
    // stays. Deletion waits for a delivery in progress.
    void DestroyDevice(const std::string& id) EXCLUDES(deviceLock);
    void DestroyAllDevices() EXCLUDES(deviceLock);
    // Every device with that id is deleted, then the file is saved.
    void RemoveDevice(const std::string& id) EXCLUDES(deviceLock);
    // The ids of the devices present, without those held when `dropHeld`.
    void GetAvailableDevices(std::vector<std::string>& ids, bool dropHeld);

    // Queues a device event for the event thread; returns at once.
    void AddEvent(DeviceEventType type);

    // The saved devices file, "devices" in the device save folder.
    bool LoadDevices();
    bool SaveDevices() EXCLUDES(deviceLock);
    bool DeleteDevices();
    // The devices file in `folder`.
    static std::string FilePath(const std::string& folder);

private:
    using DeviceList = std::vector<std::unique_ptr<ICaptureDevice>>;

    void ProcessEvents();
    bool TakeEvent(DeviceEventType* type);
    void OnDevicesAdded();
    void OnDevicesRemoved();
    // Takes the devices with that id (all of them, or the first) out of the list.
    DeviceList TakeDevices(const std::string& id, bool all);
    static void AddDeviceToSave(ICaptureDevice* device, qvxapi::APICommand* message);
    static std::unique_ptr<ICaptureDevice> LoadDevice(const qvxapi::APICamera& record);

    DeviceList devices GUARDED_BY(deviceLock);
    std::atomic<bool> running{true};
    std::deque<DeviceEventType> events GUARDED_BY(eventLock);
    Mutex eventLock;
    ConditionVariable eventQueued;
    Mutex fileLock ACQUIRED_BEFORE(deviceLock);
    Mutex deviceLock;
    // Started last, once everything it uses exists.
    std::thread eventThread;
};
