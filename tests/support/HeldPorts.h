// Ports of hosts that take every request and answer none until the test lets
// them: shows how many of a sender's messages are in flight at once, without
// timing the sender. For tests of senders that must not wait in turn.
#pragma once

#include "core/MessagePort.h"
#include "tools/PeerClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvxtest {

class HeldPorts {
public:
    explicit HeldPorts(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            auto port = std::make_unique<MessagePort>();
            port->SetLocalName(name);
            port->Listen([this](int32_t, const uint8_t*, size_t) { return Hold(); });
            ports.push_back(std::move(port));
        }
    }
    // Lets every held request go, so that the listeners can end.
    ~HeldPorts() { Release(); }
    HeldPorts(const HeldPorts&) = delete;
    HeldPorts& operator=(const HeldPorts&) = delete;

    bool WaitUntilServing(std::chrono::milliseconds timeout) const
    {
        for (const auto& port : ports) {
            if (!WaitUntilServed(port->LocalName(), timeout))
                return false;
        }
        return true;
    }

    // True once `count` requests are held at the same time, within `timeout`.
    bool WaitForHeld(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return held >= count; });
    }

    // Requests taken so far, held or let go.
    size_t Taken()
    {
        std::scoped_lock lock(mutex);
        return taken;
    }

    // Runs `work` on a thread of its own and tells whether `count` of the
    // requests it sends were held at the same time (waiting up to `timeout`);
    // then lets them all go and waits for `work` to end.
    bool HeldAtOnce(size_t count, const std::function<void()>& work, std::chrono::milliseconds timeout)
    {
        std::thread worker(work);
        const bool allHeld = WaitForHeld(count, timeout);
        Release();
        worker.join();
        return allHeld;
    }

    // Every request held now and later is answered (without reply data).
    void Release()
    {
        {
            std::scoped_lock lock(mutex);
            released = true;
        }
        changed.notify_all();
    }

private:
    std::optional<std::vector<uint8_t>> Hold()
    {
        std::unique_lock lock(mutex);
        ++taken;
        ++held;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        --held;
        return std::nullopt;
    }

    std::mutex mutex;
    std::condition_variable changed;
    size_t held = 0;
    size_t taken = 0;
    bool released = false;
    // Last: the listeners end before the members above go.
    std::vector<std::unique_ptr<MessagePort>> ports;
};

} // namespace qvxtest
