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

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    virtual ~Event() = default;

    // Builds and sends the notice; a subclass logs its own failures.
    virtual void Send() = 0;

    // What SendCommand sleeps with after a failed try; SleepMs unless replaced.
    static void SetRetrySleep(Sleep sleep);

protected:
    // Sends `command` to `portName`: one try, or kRetryTries with `retry`, with
    // kRetrySleepMs after every failed try (the last included). No try while
    // the service is headless.
    static bool SendCommand(const qvxapi::APICommand& command, const std::string& portName, bool retry);
};
