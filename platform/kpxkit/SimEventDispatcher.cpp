#include "platform/kpxkit/SimEventDispatcher.h"

namespace kpxsim {

void SimEventDispatcher::Start()
{
    std::scoped_lock lock(mutex);
    if (running)
        return;
    running = true;
    thread = std::jthread([this] { Run(); });
    threadId = thread.get_id();
}

void SimEventDispatcher::Stop()
{
    {
        std::scoped_lock lock(mutex);
        running = false;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
    // An ended thread's id may be given to a new thread.
    threadId = std::thread::id();
    std::scoped_lock lock(mutex);
    queue.clear();
    handlers.clear();
    added = {};
}

bool SimEventDispatcher::OnDispatcherThread() const
{
    return std::this_thread::get_id() == threadId;
}

template <typename Handler>
void SimEventDispatcher::Attach(uint64_t camera, Attached<Handler>& slot, Handler handler, void* context,
    std::unique_lock<std::mutex>& lock)
{
    if (handler == nullptr || context == nullptr) {
        slot = {};
        // The caller is about to free the context: a callback still using it
        // must end first. On the callback thread itself that would never happen.
        if (!OnDispatcherThread())
            callbackDone.wait(lock, [&] { return inFlight != camera; });
        return;
    }
    slot = {handler, context};
}

void SimEventDispatcher::SetCameraAddedHandler(KpxCameraAddedHandler handler, void* context)
{
    std::unique_lock lock(mutex);
    Attach(kCameraAdded, added, handler, context, lock);
}

void SimEventDispatcher::SetPropertyHandler(uint64_t camera, KpxPropertyEventHandler handler, void* context)
{
    std::unique_lock lock(mutex);
    Attach(camera, handlers[camera].property, handler, context, lock);
    Prune(camera);
}

void SimEventDispatcher::SetObjectHandler(uint64_t camera, KpxObjectEventHandler handler, void* context)
{
    std::unique_lock lock(mutex);
    Attach(camera, handlers[camera].object, handler, context, lock);
    Prune(camera);
}

void SimEventDispatcher::SetStateHandler(uint64_t camera, KpxStateEventHandler handler, void* context)
{
    std::unique_lock lock(mutex);
    Attach(camera, handlers[camera].state, handler, context, lock);
    Prune(camera);
}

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
        std::scoped_lock lock(mutex);
        if (!running)
            return;
        queue.push_back(pending);
    }
    wake.notify_one();
}

void SimEventDispatcher::Run()
{
    std::unique_lock lock(mutex);
    while (true) {
        wake.wait(lock, [this] { return !running || !queue.empty(); });
        if (!running)
            return;
        const Pending pending = queue.front();
        queue.pop_front();
        Deliver(pending, lock);
    }
}

void SimEventDispatcher::Deliver(const Pending& pending, std::unique_lock<std::mutex>& lock)
{
    // The handler is the one attached now, not when the event was queued, so
    // nothing reaches a handler after it was detached.
    Attached<KpxCameraAddedHandler> addedNow;
    Attached<KpxPropertyEventHandler> propertyNow;
    Attached<KpxStateEventHandler> stateNow;
    if (pending.kind == Kind::CameraAdded) {
        addedNow = added;
    } else {
        const auto found = handlers.find(pending.camera);
        if (found == handlers.end())
            return;
        propertyNow = found->second.property;
        stateNow = found->second.state;
    }

    inFlight = pending.camera;
    lock.unlock();
    switch (pending.kind) {
    case Kind::CameraAdded:
        if (addedNow.handler != nullptr)
            addedNow.handler(addedNow.context);
        break;
    case Kind::Property:
        if (propertyNow.handler != nullptr)
            propertyNow.handler(pending.event, pending.property, pending.parameter, propertyNow.context);
        break;
    case Kind::State:
        if (stateNow.handler != nullptr)
            stateNow.handler(pending.event, pending.parameter, stateNow.context);
        break;
    }
    lock.lock();
    inFlight.reset();
    callbackDone.notify_all();
}

} // namespace kpxsim
