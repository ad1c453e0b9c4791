// The simulated camera SDK as one process-wide object: the cameras that are
// plugged in, the caller's refs, the callback thread, the failure rules and
// the call journal. The KPXKIT functions and SimControl both land here.
//
// Locks: the life mutex (initialize and terminate, which start and stop the
// threads) and the SDK's mutex (everything else), both taken before the
// dispatcher's own mutex. No lock is held while a handler runs, while a JPEG
// is made, or while a detach waits for a callback.
#pragma once

#include "platform/Mutex.h"
#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/KpxSim.pb.h"
#include "platform/kpxkit/SimCall.h"
#include "platform/kpxkit/SimCamera.h"
#include "platform/kpxkit/SimEventDispatcher.h"
#include "platform/kpxkit/SimFaults.h"
#include "platform/kpxkit/SimObjects.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimControlServer.h"
#include "platform/sim/SimJournal.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kpxsim {

class SimSdk {
public:
    using Clock = std::function<int64_t()>;

    static SimSdk& Instance();

    SimSdk(const SimSdk&) = delete;
    SimSdk& operator=(const SimSdk&) = delete;
    ~SimSdk();

    // The SDK calls, one for one.
    // Both make or end the control port and the dispatcher thread, which take the mutex.
    KpxError Initialize() EXCLUDES(mutex);
    KpxError Terminate() EXCLUDES(mutex);
    KpxError SetCameraAddedHandler(KpxCameraAddedHandler handler, void* context);
    KpxError GetCameraList(KpxCameraListRef* outList);
    KpxError GetChildCount(KpxBaseRef ref, int32_t* outCount);
    KpxError GetChildAtIndex(KpxBaseRef ref, int32_t index, KpxBaseRef* outRef);
    KpxError Release(KpxBaseRef ref);
    KpxError GetDeviceInfo(KpxCameraRef camera, KpxDeviceInfo* outInfo);
    KpxError OpenSession(KpxCameraRef camera);
    KpxError CloseSession(KpxCameraRef camera);
    KpxError GetPropertySize(
        KpxBaseRef ref, KpxPropertyID property, int32_t parameter, KpxDataType* outType, uint32_t* outSize);
    KpxError GetPropertyData(
        KpxBaseRef ref, KpxPropertyID property, int32_t parameter, uint32_t size, void* outData);
    KpxError SetPropertyData(
        KpxBaseRef ref, KpxPropertyID property, int32_t parameter, uint32_t size, const void* data);
    KpxError GetPropertyDesc(KpxBaseRef ref, KpxPropertyID property, KpxPropertyDesc* outDesc);
    KpxError SendCommand(KpxCameraRef camera, KpxCameraCommand command, int32_t parameter);
    KpxError SetPropertyEventHandler(
        KpxCameraRef camera, KpxPropertyEvent event, KpxPropertyEventHandler handler, void* context);
    KpxError SetObjectEventHandler(
        KpxCameraRef camera, KpxObjectEvent event, KpxObjectEventHandler handler, void* context);
    KpxError SetCameraStateEventHandler(
        KpxCameraRef camera, KpxStateEvent event, KpxStateEventHandler handler, void* context);
    KpxError CreateMemoryStream(uint64_t bufferSize, KpxStreamRef* outStream);
    KpxError CreateEvfImageRef(KpxStreamRef stream, KpxEvfImageRef* outImage);
    KpxError DownloadEvfImage(KpxCameraRef camera, KpxEvfImageRef image);
    KpxError GetPointer(KpxStreamRef stream, const void** outPointer);
    KpxError GetLength(KpxStreamRef stream, uint64_t* outLength);

    // The controls; each is false with the reason when it cannot be done.
    bool Plug(const Camera& wanted, std::string* error) EXCLUDES(mutex);
    bool Unplug(const std::string& serialNumber, std::string* error);
    bool SetAnswerMode(const SetMode& request, std::string* error);
    bool ChangeProperty(const kpxsim::ChangeProperty& request, std::string* error);
    bool SendStateEvent(const StateEvent& request, std::string* error);
    bool SetFrames(const FrameSettings& request, std::string* error);
    bool StepFrames(const kpxsim::StepFrames& request, std::string* error);
    bool HoldDownloads(const kpxsim::HoldDownloads& request, std::string* error);
    bool AddFrameFaults(const FrameFaults& request, std::string* error);
    int HeldDownloadCount();
    bool Fail(const FailRule& rule, std::string* error);
    void ClearFailures();
    bool ReadJournal(const JournalQuery& query, std::vector<JournalEntry>* entries, std::string* error);
    void SetJournalLiveView(bool on);
    std::vector<CameraState> Cameras();
    // Milliseconds on any steady scale; null goes back to the real clock.
    void SetClock(Clock nowMs);
    // Back to the state of a fresh process: terminated, no camera, no rule,
    // an empty journal and the real clock.
    void Reset();

private:
    // What a call needs of its camera besides being plugged in.
    enum class Needs {
        // Only that it answers at all (device info).
        Answer,
        // That it is not busy (sessions).
        Idle,
        // An open session (properties, commands, live view).
        Session,
    };

    // One call as the journal keeps it.
    struct CallEntry {
        SimCall call;
        std::string serialNumber;
        uint64_t ref = 0;
        uint32_t id = 0;
        int64_t parameter = 0;
        int64_t value = 0;
        KpxError result = KPX_ERR_OK;
    };

    class Record;

    static JournalEntry ToMessage(uint64_t sequence, const CallEntry& entry);

    SimSdk() = default;

    KpxError InitializeState() REQUIRES(lifeMutex) EXCLUDES(mutex);

    // For calls that reach no camera: not initialized, the code of a failure
    // rule, or KPX_ERR_OK.
    KpxError Admit(SimCall call) REQUIRES(mutex);
    // The connected camera behind `ref` that can take the call, or null with
    // the code the call answers.
    SimCamera* Reach(KpxBaseRef ref, SimCall call, uint32_t id, Needs needs, KpxError* code, Record& record)
        REQUIRES(mutex);
    SimCamera* FindBySerial(const std::string& serialNumber, std::string* error) REQUIRES(mutex);
    SimCamera* FindByRef(uint64_t ref) REQUIRES(mutex);
    bool PlugCamera(const Camera& wanted, bool announce, std::string* error) REQUIRES(mutex);
    void PostChanges(const SimCamera& camera, const SimCamera::Changes& changed) REQUIRES(mutex);
    template <typename Handler>
    KpxError SetCameraHandler(SimCall call, KpxCameraRef camera, uint32_t event, uint32_t allEvents,
        Handler handler, void* context, void (SimEventDispatcher::*attach)(uint64_t, Handler, void*))
        EXCLUDES(mutex);
    int64_t NowUs() const REQUIRES(mutex);

    Mutex lifeMutex ACQUIRED_BEFORE(mutex);
    Mutex mutex;
    // Wakes downloads held by a test.
    ConditionVariable downloadsReleased;
    bool initialized GUARDED_BY(mutex) = false;
    std::map<uint64_t, std::unique_ptr<SimCamera>> cameras GUARDED_BY(mutex);
    SimObjects objects GUARDED_BY(mutex);
    SimFaults faults GUARDED_BY(mutex);
    sim::SimJournal<CallEntry> journal GUARDED_BY(mutex);
    bool journalLiveView GUARDED_BY(mutex) = false;
    int heldDownloads GUARDED_BY(mutex) = 0;
    sim::SimClock clock GUARDED_BY(mutex);
    SimEventDispatcher dispatcher;
    // Served while initialized; its requests take the SDK's mutex, so it is
    // made and destroyed outside it.
    std::unique_ptr<sim::SimControlServer> controlPort GUARDED_BY(lifeMutex);
};

} // namespace kpxsim
