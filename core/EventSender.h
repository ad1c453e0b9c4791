// The thread that sends queued events one at a time, oldest first, and deletes
// them. Owned by the command manager; any thread may queue or clear.
#pragma once

#include "core/Event.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class EventSender {
public:
    using Sleep = Event::Sleep;

    static constexpr int32_t kAfterSendSleepMs = 10;
    static constexpr int32_t kIdleSleepMs = 250;

    // Starts the thread; `sleep` paces it (SleepMs by default).
    explicit EventSender(Sleep sleep = {});
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;
    // Stops the thread after the event in hand; what is still queued is deleted unsent.
    ~EventSender();

    // Appends `event` at the end of the queue, which owns it from now on.
    void Enqueue(std::unique_ptr<Event> event);
    // Deletes every queued event unsent; one the thread has in hand is still sent.
    void Clear();

private:
    void Run();
    std::unique_ptr<Event> TakeOldest();

    std::thread thread;
    std::atomic<bool> running{true};
    std::deque<std::unique_ptr<Event>> queue;
    std::mutex queueMutex;
    Sleep sleep;
};
