// The SDK's own callback thread: queues camera-added, property and state
// events and calls the handlers attached at the time of delivery, holding no
// lock while a handler runs. Detaching a handler waits for a running callback
// of the same camera, except on this thread. Owned by the SimSdk.
#pragma once

#include "platform/Mutex.h"
#include "platform/kpxkit/KPXKIT.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <thread>

namespace kpxsim {

class SimEventDispatcher {
public:
    SimEventDispatcher() = default;
    SimEventDispatcher(const SimEventDispatcher&) = delete;
    SimEventDispatcher& operator=(const SimEventDispatcher&) = delete;
    ~SimEventDispatcher() { Stop(); }

    void Start();
    // Joins the thread, then drops queued events and every handler. Never
    // called on the dispatcher thread itself.
    void Stop() EXCLUDES(mutex);
    bool OnDispatcherThread() const;

    // A null handler or context detaches.
    void SetCameraAddedHandler(KpxCameraAddedHandler handler, void* context);
    void SetPropertyHandler(uint64_t camera, KpxPropertyEventHandler handler, void* context);
    void SetObjectHandler(uint64_t camera, KpxObjectEventHandler handler, void* context);
    void SetStateHandler(uint64_t camera, KpxStateEventHandler handler, void* context);

    void PostCameraAdded();
    void PostProperty(uint64_t camera, KpxPropertyEvent event, KpxPropertyID property, uint32_t parameter);
    void PostState(uint64_t camera, KpxStateEvent event, uint32_t parameter);

private:
    enum class Kind { CameraAdded, Property, State };

    struct Pending {
        Kind kind;
        uint64_t camera;
        uint32_t event;
        KpxPropertyID property;
        uint32_t parameter;
    };

    template <typename Handler> struct Attached {
        Handler handler = nullptr;
        void* context = nullptr;
    };

    struct CameraHandlers {
        Attached<KpxPropertyEventHandler> property;
        Attached<KpxObjectEventHandler> object;
        Attached<KpxStateEventHandler> state;
    };

    // The handlers one event reaches, as attached when it is delivered.
    struct Delivery {
        Pending pending;
        Attached<KpxCameraAddedHandler> added;
        Attached<KpxPropertyEventHandler> property;
        Attached<KpxStateEventHandler> state;
    };

    // The camera number that stands for the camera-added handler.
    static constexpr uint64_t kCameraAdded = 0;

    void Run();
    // Forgets a camera once none of its handlers is attached.
    void Prune(uint64_t camera) REQUIRES(mutex);
    void Post(Pending pending) EXCLUDES(mutex);
    // None when the event's camera has no handler left.
    std::optional<Delivery> HandlersFor(const Pending& pending) REQUIRES(mutex);
    static void Deliver(const Delivery& delivery);
    template <typename Handler>
    void Attach(uint64_t camera, Attached<Handler>& slot, Handler handler, void* context, UniqueLock& lock)
        REQUIRES(mutex);

    Mutex mutex;
    ConditionVariable wake;
    ConditionVariable callbackDone;
    std::deque<Pending> queue GUARDED_BY(mutex);
    Attached<KpxCameraAddedHandler> added GUARDED_BY(mutex);
    std::map<uint64_t, CameraHandlers> handlers GUARDED_BY(mutex);
    // The camera whose callback runs right now.
    std::optional<uint64_t> inFlight GUARDED_BY(mutex);
    bool running GUARDED_BY(mutex) = false;
    // Read without the mutex by detaching and terminating threads.
    std::atomic<std::thread::id> threadId;
    std::jthread thread;
};

} // namespace kpxsim
