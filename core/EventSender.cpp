/*
 * Passes events from the threads that call Enqueue to one thread that sends them. The queue and
 * the `dropping` flag are shared under `queueMutex`, while sending and the pauses happen outside
 * it. Enqueue first tries to merge, then appends, and only then enforces the bound, so the new
 * event itself can be the one dropped.
 */
#include "core/EventSender.h"

#include "core/LoggedCall.h"
#include "core/Logger.h"
#include "core/Stopwatch.h"

#include <algorithm>
#include <iterator>

EventSender::EventSender(Sleep sleepFunction, size_t maxQueuedEvents, size_t mergeFromLength)
    : sleep(sleepFunction ? std::move(sleepFunction) : Sleep(SleepMs))
    , maxQueued(std::max<size_t>(maxQueuedEvents, 1))
    , mergeFrom(mergeFromLength)
{
    // Started in the body, when all members are ready: `thread` is declared first and would
    // otherwise run before the queue exists.
    thread = std::thread(&EventSender::Run, this);
    Logger::Log("event sender instantiated", kLogDebug);
}

EventSender::~EventSender()
{
    running = false;
    // The thread looks at `running` only between events and pauses, so this may wait for a send
    // and a sleep to finish.
    thread.join();
    Clear();
    Logger::Log("event sender destroyed", kLogDebug);
}

void EventSender::Enqueue(std::unique_ptr<Event> event)
{
    if (!event)
        return;
    std::string key = event->ObjectKey();
    bool began = false;
    {
        ScopedLock lock(queueMutex);
        if (!MergeIntoQueue(key, *event))
            queue.push_back({std::move(event), std::move(key)});
        if (queue.size() > maxQueued)
            began = DropOldest();
        EndEpisodeWhenDrained();
    }
    if (began) {
        Logger::Log("EventSender::Enqueue: more than " + std::to_string(maxQueued)
                + " events waiting, dropping the oldest",
            kLogWarning);
    }
}

bool EventSender::MergeIntoQueue(const std::string& key, Event& later)
{
    if (key.empty() || queue.size() < mergeFrom)
        return false;
    // Searches from the back, so only the newest waiting event of the object is asked to merge.
    const auto found = std::find_if(
        queue.rbegin(), queue.rend(), [&key](const Queued& queued) { return queued.key == key; });
    if (found == queue.rend())
        return false;
    const Event::Merge merge = found->event->MergeWith(later);
    if (merge == Event::Merge::KeepBoth)
        return false;
    // Turns the reverse iterator into a forward one to the same element. After Replaced the result
    // is false and the caller appends `later`; after Cancelled it is true and neither stays.
    queue.erase(std::next(found).base());
    return merge == Event::Merge::Cancelled;
}

bool EventSender::DropOldest()
{
    // If only events marked Never are left, nothing is dropped and the queue grows past its bound.
    for (const Event::Drop drop : {Event::Drop::AsNotice, Event::Drop::AsRepeatable}) {
        const auto found = std::find_if(queue.begin(), queue.end(),
            [drop](const Queued& queued) { return queued.event->GetDrop() == drop; });
        if (found == queue.end())
            continue;
        queue.erase(found);
        const bool began = !dropping;
        dropping = true;
        return began;
    }
    return false;
}

void EventSender::EndEpisodeWhenDrained()
{
    // With a bound of 1024, the next warning is possible only after the queue has shrunk to 512 or
    // fewer.
    if (queue.size() <= maxQueued / 2)
        dropping = false;
}

void EventSender::Clear()
{
    ScopedLock lock(queueMutex);
    // Deleted oldest first, in the order they were queued.
    while (!queue.empty())
        queue.pop_front();
    dropping = false;
}

std::unique_ptr<Event> EventSender::TakeOldest()
{
    ScopedLock lock(queueMutex);
    if (queue.empty())
        return nullptr;
    std::unique_ptr<Event> oldest = std::move(queue.front().event);
    queue.pop_front();
    EndEpisodeWhenDrained();
    return oldest;
}

void EventSender::Run()
{
    while (running) {
        // Sent without the lock: a slow send never holds up Enqueue or Clear.
        if (std::unique_ptr<Event> event = TakeOldest()) {
            // A reaction that throws loses its own event, never the sender.
            CallLogged("EventSender::Run", [&event] { event->Send(); });
            // Deleted before the pause rather than after it.
            event.reset();
            sleep(kAfterSendSleepMs);
        } else {
            sleep(kIdleSleepMs);
        }
    }
}
