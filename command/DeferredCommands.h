// The commands whose answers wait for a proxy helper, run one at a time, in
// the order they came, on a thread of their own: the command thread serves
// other clients meanwhile. Each carries the reply its client waits for. Owned
// by the APICommandManager, which hands in what runs each one; stopped before
// the managers that run uses go.
#pragma once

#include "platform/Mutex.h"
#include "platform/PendingReply.h"
#include "protobuf/QVXServiceAPI.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>

class DeferredCommands {
public:
    struct Deferred {
        qvxapi::APICommand command;
        PendingReply reply;
        // When it came: its waits end by `deadline`, and it does nothing once
        // the event generation has moved past `generation`.
        std::chrono::steady_clock::time_point deadline;
        uint64_t generation = 0;
    };
    using Run = std::function<void(Deferred& deferred)>;

    explicit DeferredCommands(Run run);
    DeferredCommands(const DeferredCommands&) = delete;
    DeferredCommands& operator=(const DeferredCommands&) = delete;
    ~DeferredCommands();

    // Commands waiting at most: as many as the command port serves
    // connections, so that a peer whose connections a newcomer took (each
    // of its commands still waiting) and that sends more cannot grow it.
    static constexpr size_t kMaxWaiting = 128;

    // Takes `deferred` to run; false, leaving it with the caller, when
    // kMaxWaiting wait already. Once stopped, takes and drops it.
    bool Post(Deferred&& deferred) EXCLUDES(mutex);
    // Lets go of the commands not yet begun (their exchanges end unanswered)
    // and joins the thread once the one it runs has been answered.
    void Stop() EXCLUDES(mutex);

private:
    void Work() EXCLUDES(mutex);

    const Run run;
    Mutex mutex;
    ConditionVariable posted;
    std::deque<Deferred> waiting GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    // Started last, once everything it reads is made.
    std::thread thread;
};
