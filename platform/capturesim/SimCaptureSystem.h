// The simulated video-capture framework as one process-wide object: camera
// access, the devices plugged in, the open sessions with their pacing, the
// device observers, the failure rules and the journal. The CaptureLayer
// functions, the sessions and SimCaptureControl all land here.
//
// Locks: the life mutex (observers and the control port, which starts and
// stops a thread), then a session's sink mutex (held for a delivery), then the
// system's mutex (everything else). No lock of the system is held while a
// frame is drawn, while a sink runs or while an observer runs.
#pragma once

#include "platform/CaptureLayer.h"
#include "platform/Mutex.h"
#include "platform/capturesim/CaptureSim.pb.h"
#include "platform/capturesim/SimCaptureFaults.h"
#include "platform/capturesim/SimVideoDevice.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimControlServer.h"
#include "platform/sim/SimFramePacer.h"
#include "platform/sim/SimJournal.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace capturesim {

class SimCaptureSystem {
public:
    using Clock = std::function<int64_t()>;

    // What a delivery thread draws next.
    struct PendingFrame {
        uint64_t number = 0;
        int width = 0;
        int height = 0;
        int bytesPerRow = 0;
    };

    static SimCaptureSystem& Instance();

    SimCaptureSystem(const SimCaptureSystem&) = delete;
    SimCaptureSystem& operator=(const SimCaptureSystem&) = delete;
    ~SimCaptureSystem();

    // The layer's calls, one for one.
    CaptureAuthorization AuthorizationStatus();
    void RequestAccess();
    std::vector<CaptureDeviceEntry> Devices();
    std::unique_ptr<CaptureSession> CreateSession(const std::string& uniqueId);
    // Both make or end the control port, whose requests take the mutex.
    void ObserveDevices(std::function<void()> connected, std::function<void()> disconnected) EXCLUDES(mutex);
    void StopObservingDevices() EXCLUDES(mutex);

    // A session's calls, by its number.
    bool SetPreset(uint64_t session);
    bool AttachInput(uint64_t session);
    void NoteSink(uint64_t session, bool set);
    void StartRunning(uint64_t session);
    void StopRunning(uint64_t session);
    void EndSession(uint64_t session);
    // The delivery thread: waits for the session's next frame; nothing once it stops.
    std::optional<PendingFrame> WaitForFrame(uint64_t session);
    // Holding the session's sink mutex: waits while the device holds deliveries.
    void WaitWhileHeld(uint64_t session);
    void NoteDelivery(uint64_t session, uint64_t frameNumber, bool delivered);
    int64_t NowUs();

    // The controls; each is false with the reason when it cannot be done.
    bool Plug(const Device& wanted, std::string* uniqueId, std::string* error) EXCLUDES(mutex);
    bool Unplug(const std::string& uniqueId, std::string* error);
    void SetAccess(const AccessState& access);
    bool SetFrames(const FrameSettings& settings, std::string* error);
    bool StepFrames(const capturesim::StepFrames& request, std::string* error);
    bool HoldDeliveries(const capturesim::HoldDeliveries& request, std::string* error);
    bool Fail(const FailRule& rule, std::string* error);
    void ClearFailures();
    std::vector<JournalEntry> ReadJournal(const JournalQuery& query);
    std::vector<DeviceState> DeviceStates();
    CaptureAuthorization Access();
    uint32_t AccessRequests();
    void SetClock(Clock clock);
    // Back to a fresh process: no observer, no device, access authorised, no
    // rule, an empty journal, the real clock, and the scenario read again at
    // the next use. Held deliveries go on; sessions still open go silent.
    void Reset();

private:
    // One call or delivery as the journal keeps it.
    struct CallEntry {
        std::string call;
        std::string device;
        uint64_t session = 0;
        int64_t value = 0;
        bool ok = true;
    };

    struct SessionEntry {
        uint64_t deviceInstance = 0;
        std::string device;
        bool attached = false;
        bool stopping = false;
        sim::SimFramePacer pacer;
    };

    SimCaptureSystem() = default;

    static JournalEntry ToMessage(uint64_t sequence, const CallEntry& entry);

    // Reads the scenario at the first use after a start or a reset.
    void EnsureStarted() REQUIRES(mutex);
    void ApplyScenario(const Scenario& scenario) REQUIRES(mutex);
    bool PlugLocked(const Device& wanted, std::string* uniqueId, std::string* error) REQUIRES(mutex);
    SimVideoDevice* FindDevice(const std::string& uniqueId) REQUIRES(mutex);
    SimVideoDevice* DeviceOf(const SessionEntry& session) REQUIRES(mutex);
    SessionEntry* FindSession(uint64_t session) REQUIRES(mutex);
    // Runs the observer, outside the lock.
    void Notify(bool connected) EXCLUDES(mutex);
    static void PostNotice(bool connected);

    Mutex lifeMutex ACQUIRED_BEFORE(mutex);
    Mutex mutex;
    // Wakes delivery threads (frames, steps, stops, unplugs, clock changes) and held deliveries.
    ConditionVariable changed;
    bool started GUARDED_BY(mutex) = false;
    std::vector<std::unique_ptr<SimVideoDevice>> devices GUARDED_BY(mutex);
    uint64_t nextInstance GUARDED_BY(mutex) = 1;
    uint64_t nextAutomaticId GUARDED_BY(mutex) = 1;
    std::map<uint64_t, SessionEntry> sessions GUARDED_BY(mutex);
    uint64_t nextSession GUARDED_BY(mutex) = 1;
    AccessState access GUARDED_BY(mutex);
    uint32_t requestsSinceAccessSet GUARDED_BY(mutex) = 0;
    uint32_t accessRequests GUARDED_BY(mutex) = 0;
    // Holds belong to unique ids, so they outlast an unplug: a delivery held
    // before it stays in progress.
    std::set<std::string> heldDevices GUARDED_BY(mutex);
    std::map<std::string, uint32_t> heldDeliveries GUARDED_BY(mutex);
    SimCaptureFaults faults GUARDED_BY(mutex);
    sim::SimJournal<CallEntry> journal GUARDED_BY(mutex);
    sim::SimClock clock GUARDED_BY(mutex);
    std::function<void()> onConnected GUARDED_BY(mutex);
    std::function<void()> onDisconnected GUARDED_BY(mutex);
    // Served while devices are observed; its requests take the mutex, so it
    // is made and destroyed outside it, under the life mutex.
    std::unique_ptr<sim::SimControlServer> controlPort GUARDED_BY(lifeMutex);
};

} // namespace capturesim
