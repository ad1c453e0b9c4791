// Where a lower layer's events go: the command manager's event sender, which
// sends them in order on its own thread. The command manager hands it down
// when it makes its managers; where none was handed down, or while the command
// manager goes away, an event is dropped unsent.
#pragma once

#include "core/Event.h"

#include <memory>

class IEventPoster {
public:
    // The receiver owns `event` from now on. Safe on any thread.
    virtual void PostEvent(std::unique_ptr<Event> event) = 0;

protected:
    IEventPoster() = default;
    IEventPoster(const IEventPoster&) = delete;
    IEventPoster& operator=(const IEventPoster&) = delete;
    ~IEventPoster() = default;
};
