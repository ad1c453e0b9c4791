// The notice to the settings application that a host's stream request was
// created or destroyed. Made by the stream-request commands and owned by the
// event sender's queue once posted.
#pragma once

#include "core/Event.h"

#include <cstdint>
#include <string>

class StreamRequestEvent : public Event {
public:
    static constexpr int32_t kCreated = 0;
    static constexpr int32_t kDestroyed = 1;

    // One try to the StreamRequestEvent port; an event of another type sends nothing.
    void Send() override;
    // One host: a destroy cancels its undelivered create, and a second create
    // or destroy stands for the first; a create after a destroy keeps both.
    std::string ObjectKey() const override;
    Merge MergeWith(Event& later) const override;

    int32_t GetEventType() const { return eventType; }
    void SetEventType(int32_t type) { eventType = type; }
    int32_t GetHostPid() const { return hostPid; }
    void SetHostPid(int32_t pid) { hostPid = pid; }
    const std::string& GetHostDescription() const { return hostDescription; }
    void SetHostDescription(const std::string& description) { hostDescription = description; }

private:
    int32_t eventType = kCreated;
    int32_t hostPid = 0;
    std::string hostDescription;
};
