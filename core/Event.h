// Base of every notice the service sends to another process (camera, input-stream
// and stream-request events). Made by the part that notices the change and owned
// by the EventSender's queue from then on; the sender thread calls Send.
#pragma once

#include "protobuf/QVXServiceAPI.h"

#include <cstdint>
#include <functional>
#include <string>

class Event {
public:
    using Sleep = std::function<void(int32_t ms)>;

    static constexpr int32_t kRetryTries = 20;
    static constexpr int32_t kRetrySleepMs = 250;

    // What becomes of an undelivered event when a later one about the same
    // object is queued behind it.
    enum class Merge {
        KeepBoth,
        // The later one says all this one said; this one goes.
        Replaced,
        // Together they are no news (a create and a destroy); both go.
        Cancelled,
    };

    // Which undelivered events a queue past its bound lets go, most readily first.
    enum class Drop {
        // A notice and nothing else: only a message to a peer is lost.
        AsNotice,
        // Carries a reaction that a peer can ask for again and again (a flood
        // of them is what fills the queue); goes only when no notice is left.
        AsRepeatable,
        // Carries a reaction to a device that the service depends on.
        Never,
    };

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    virtual ~Event() = default;

    // Builds and sends the notice; a subclass logs its own failures.
    virtual void Send() = 0;

    // The object the event tells of, unique across event classes; events of
    // an object are merged by MergeWith, an empty key merges with nothing.
    virtual std::string ObjectKey() const { return {}; }
    // Asked of an undelivered event when `later`, with the same key, is
    // queued right behind it among that object's events; `later` may take
    // over what this one carried.
    virtual Merge MergeWith(Event& later) const;
    virtual Drop GetDrop() const { return Drop::AsNotice; }

    // What SendCommand sleeps with after a failed try; SleepMs unless replaced.
    static void SetRetrySleep(Sleep sleep);

protected:
    // Sends `command` to `portName`: one try, or kRetryTries with `retry`, with
    // kRetrySleepMs after every failed try (the last included). No try while
    // the service is headless.
    static bool SendCommand(const qvxapi::APICommand& command, const std::string& portName, bool retry);
};
