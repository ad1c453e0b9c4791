/*
 * Delivers simulated SDK events in order on one thread of its own. Post queues an event under the
 * mutex and wakes Run, which takes the oldest, copies the handlers attached at that moment and
 * calls them with the mutex released. Run marks the camera in `inFlight` for the length of the
 * callback, and Attach waits on that mark when it detaches a handler. Start must come before
 * events are posted, since Post drops them while the dispatcher is not running.
 */
#include "platform/kpxkit/SimEventDispatcher.h"

namespace kpxsim {

void SimEventDispatcher::Start()
{
    ScopedLock lock(mutex);
    if (running)
        return;
    running = true;
    thread = std::jthread([this] { Run(); });
    // The new thread may already be running, but Run's first step is to take the mutex held here,
    // so no callback can start before its thread id is stored.
    threadId = thread.get_id();
}

void SimEventDispatcher::Stop()
{
    {
        ScopedLock lock(mutex);
        // Changed under the mutex so that Run cannot miss it between testing its condition and
        // going to sleep.
        running = false;
    }
    wake.NotifyAll();
    // Joined with the mutex released, because Run needs it to finish a callback and see the stop.
    // A dispatcher that was never started, or is already stopped, has nothing to join.
    if (thread.joinable())
        thread.join();
    // An ended thread's id may be given to a new thread.
    threadId = std::thread::id();
    ScopedLock lock(mutex);
    queue.clear();
    handlers.clear();
    added = {};
}

// Before Start and after Stop the stored id is the default one, which matches no running thread,
// so the answer is then false.
bool SimEventDispatcher::OnDispatcherThread() const
{
    return std::this_thread::get_id() == threadId;
}

template <typename Handler>
void SimEventDispatcher::Attach(
    uint64_t camera, Attached<Handler>& slot, Handler handler, void* context, UniqueLock& lock)
{
    if (handler == nullptr || context == nullptr) {
        // Emptied before the wait, because waiting releases the mutex and Run could otherwise pick
        // up the old handler for another event.
        slot = {};
        // The caller is about to free the context: a callback still using it
        // must end first. On the callback thread itself that would never happen.
        if (!OnDispatcherThread())
            callbackDone.Wait(lock, [&]() REQUIRES(mutex) { return inFlight != camera; });
        return;
    }
    slot = {handler, context};
}

void SimEventDispatcher::SetCameraAddedHandler(KpxCameraAddedHandler handler, void* context)
{
    UniqueLock lock(mutex);
    Attach(kCameraAdded, added, handler, context, lock);
}

void SimEventDispatcher::SetPropertyHandler(uint64_t camera, KpxPropertyEventHandler handler, void* context)
{
    UniqueLock lock(mutex);
    // Indexing creates an entry for a camera not seen before, even when the call only detaches;
    // Prune then removes it again.
    Attach(camera, handlers[camera].property, handler, context, lock);
    Prune(camera);
}

void SimEventDispatcher::SetObjectHandler(uint64_t camera, KpxObjectEventHandler handler, void* context)
{
    UniqueLock lock(mutex);
    Attach(camera, handlers[camera].object, handler, context, lock);
    Prune(camera);
}

void SimEventDispatcher::SetStateHandler(uint64_t camera, KpxStateEventHandler handler, void* context)
{
    UniqueLock lock(mutex);
    Attach(camera, handlers[camera].state, handler, context, lock);
    Prune(camera);
}

// Looks the camera up afresh, since Attach may have released the mutex while waiting and another
// thread may have erased the entry.
void SimEventDispatcher::Prune(uint64_t camera)
{
    const auto found = handlers.find(camera);
    if (found != handlers.end() && found->second.property.handler == nullptr
        && found->second.object.handler == nullptr && found->second.state.handler == nullptr)
        handlers.erase(found);
}

void SimEventDispatcher::PostCameraAdded()
{
    Post({Kind::CameraAdded, kCameraAdded, 0, 0, 0});
}

void SimEventDispatcher::PostProperty(
    uint64_t camera, KpxPropertyEvent event, KpxPropertyID property, uint32_t parameter)
{
    Post({Kind::Property, camera, event, property, parameter});
}

void SimEventDispatcher::PostState(uint64_t camera, KpxStateEvent event, uint32_t parameter)
{
    Post({Kind::State, camera, event, 0, parameter});
}

void SimEventDispatcher::Post(Pending pending)
{
    {
        ScopedLock lock(mutex);
        if (!running)
            return;
        queue.push_back(pending);
    }
    wake.NotifyOne();
}

void SimEventDispatcher::Run()
{
    UniqueLock lock(mutex);
    while (true) {
        wake.Wait(lock, [this]() REQUIRES(mutex) { return !running || !queue.empty(); });
        // Tested before the queue, so events still waiting at a stop are not delivered.
        if (!running)
            return;
        const Pending pending = queue.front();
        queue.pop_front();
        const std::optional<Delivery> delivery = HandlersFor(pending);
        if (!delivery)
            continue;
        // Set before the mutex is released, so a detaching thread that gets the mutex next sees
        // the callback as running.
        inFlight = pending.camera;
        // Handlers may attach, detach or post from inside a callback, which would deadlock if the
        // mutex were still held.
        lock.Unlock();
        Deliver(*delivery);
        lock.Lock();
        inFlight.reset();
        callbackDone.NotifyAll();
    }
}

std::optional<SimEventDispatcher::Delivery> SimEventDispatcher::HandlersFor(const Pending& pending)
{
    // The handler is the one attached now, not when the event was queued, so
    // nothing reaches a handler after it was detached.
    Delivery delivery{pending, {}, {}, {}};
    if (pending.kind == Kind::CameraAdded) {
        delivery.added = added;
        return delivery;
    }
    const auto found = handlers.find(pending.camera);
    if (found == handlers.end())
        return std::nullopt;
    delivery.property = found->second.property;
    delivery.state = found->second.state;
    return delivery;
}

// Works only on the copied delivery and so needs no lock. The null checks matter because a
// camera's entry exists as soon as one handler is attached: with only a state handler set, a
// property event still gets this far.
void SimEventDispatcher::Deliver(const Delivery& delivery)
{
    const Pending& pending = delivery.pending;
    switch (pending.kind) {
    case Kind::CameraAdded:
        if (delivery.added.handler != nullptr)
            delivery.added.handler(delivery.added.context);
        break;
    case Kind::Property:
        if (delivery.property.handler != nullptr)
            delivery.property.handler(
                pending.event, pending.property, pending.parameter, delivery.property.context);
        break;
    case Kind::State:
        if (delivery.state.handler != nullptr)
            delivery.state.handler(pending.event, pending.parameter, delivery.state.context);
        break;
    }
}

} // namespace kpxsim
