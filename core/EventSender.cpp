#include "core/EventSender.h"

#include "core/Logger.h"
#include "core/Stopwatch.h"

EventSender::EventSender(Sleep sleepFunction)
    : sleep(sleepFunction ? std::move(sleepFunction) : Sleep(SleepMs))
{
    thread = std::thread(&EventSender::Run, this);
    Logger::Log("event sender instantiated", kLogDebug);
}

EventSender::~EventSender()
{
    running = false;
    thread.join();
    Clear();
    Logger::Log("event sender destroyed", kLogDebug);
}

void EventSender::Enqueue(std::unique_ptr<Event> event)
{
    if (!event)
        return;
    std::scoped_lock lock(queueMutex);
    queue.push_back(std::move(event));
}

void EventSender::Clear()
{
    std::scoped_lock lock(queueMutex);
    // Deleted oldest first, in the order they were queued.
    while (!queue.empty())
        queue.pop_front();
}

std::unique_ptr<Event> EventSender::TakeOldest()
{
    std::scoped_lock lock(queueMutex);
    if (queue.empty())
        return nullptr;
    std::unique_ptr<Event> oldest = std::move(queue.front());
    queue.pop_front();
    return oldest;
}

void EventSender::Run()
{
    while (running) {
        // Sent without the lock: a slow send never holds up Enqueue or Clear.
        if (std::unique_ptr<Event> event = TakeOldest()) {
            event->Send();
            event.reset();
            sleep(kAfterSendSleepMs);
        } else {
            sleep(kIdleSleepMs);
        }
    }
}
