// An event that holds the event sender's thread once the thread takes it, until
// the test opens the gate: what is queued behind it stays undelivered, so a
// test can queue a whole sequence first and then see what the sender makes of it.
#pragma once

#include "core/Event.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qvxtest {

class EventGate {
public:
    EventGate() = default;
    EventGate(const EventGate&) = delete;
    EventGate& operator=(const EventGate&) = delete;
    // Opens the gate: an event still held must not outlive it.
    ~EventGate() { Open(); }

    class Held final : public Event {
    public:
        explicit Held(EventGate& gateRef)
            : gate(gateRef)
        {}
        void Send() override
        {
            gate.taken = true;
            while (!gate.open)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Drop GetDrop() const override { return Drop::Never; }

    private:
        EventGate& gate;
    };

    // True once the sender's thread holds the event, within five seconds.
    bool WaitUntilTaken() const
    {
        for (int i = 0; i < 5000 && !taken; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return taken;
    }
    void Open() { open = true; }

private:
    std::atomic<bool> taken{false};
    std::atomic<bool> open{false};
};

} // namespace qvxtest
