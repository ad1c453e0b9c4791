// The thread that sends queued events one at a time, oldest first, and deletes
// them. Owned by the command manager; any thread may queue or clear. The queue
// is bounded: in a backlog undelivered events of one object merge, and past the
// bound the oldest that may go are let go.
#pragma once

#include "core/Event.h"
#include "platform/Mutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

class EventSender {
public:
    using Sleep = Event::Sleep;

    static constexpr int32_t kAfterSendSleepMs = 10;
    static constexpr int32_t kIdleSleepMs = 250;
    // No normal burst comes near it: after merging, a stream request or an
    // input stream holds at most two undelivered events (a camera one per
    // kind), and the service has at most 32 stream requests, 32 input streams
    // and a few cameras; 32 scenes of 32 sources each telling one event would
    // still fit. At the 4 KiB limit on a peer's texts a full
    // queue holds about 4.5 MiB.
    static constexpr size_t kMaxQueuedEvents = 1024;
    // Events merge only in a queue this long: a backlog that no peer taking
    // its events leaves, even behind a reaction that holds the thread for
    // seconds. Below it every event is delivered, however soon another of its
    // object follows.
    static constexpr size_t kMergeFrom = 64;

    // Starts the thread; `sleep` paces it (SleepMs by default).
    explicit EventSender(
        Sleep sleep = {}, size_t maxQueued = kMaxQueuedEvents, size_t mergeFrom = kMergeFrom);
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;
    // Stops the thread after the event in hand; what is still queued is deleted unsent.
    ~EventSender();

    // Appends `event` at the end of the queue, which owns it from now on. In
    // a backlog, an undelivered event of the same object merges with it
    // (Event::MergeWith); what stays keeps the order of the Enqueue calls. Past the bound the
    // oldest event that may go goes (notices before repeatable reactions,
    // never the others), with one warning until the queue has drained to half
    // the bound: a flood against a slow peer is one episode, not one per send.
    void Enqueue(std::unique_ptr<Event> event) EXCLUDES(queueMutex);
    // Deletes every queued event unsent; one the thread has in hand is still sent.
    void Clear() EXCLUDES(queueMutex);

private:
    struct Queued {
        std::unique_ptr<Event> event;
        std::string key;
    };

    void Run();
    std::unique_ptr<Event> TakeOldest() EXCLUDES(queueMutex);
    bool MergeIntoQueue(const std::string& key, Event& later) REQUIRES(queueMutex);
    bool DropOldest() REQUIRES(queueMutex);
    void EndEpisodeWhenDrained() REQUIRES(queueMutex);

    std::thread thread;
    std::atomic<bool> running{true};
    std::deque<Queued> queue GUARDED_BY(queueMutex);
    // True from the first drop until the queue has drained.
    bool dropping GUARDED_BY(queueMutex) = false;
    Mutex queueMutex;
    Sleep sleep;
    const size_t maxQueued;
    const size_t mergeFrom;
};
