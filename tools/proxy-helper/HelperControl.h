// What tests can see and steer in a running proxy helper: the journal of the
// commands that reached its command port, the fault rules that change how
// they are answered, the frame settings and the frame counts. Shared by the
// command port's thread, the control port's thread and the frame sender.
#pragma once

#include "platform/Mutex.h"
#include "tools/proxy-helper/ProxyHelper.pb.h"
#include "tools/proxy-helper/StartRecord.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>

class HelperControl {
public:
    // How one command is to be answered.
    struct Action {
        enum Kind { Answer, Fail, NoReply, Stall, HalfReply, Crash };
        Kind kind = Answer;
        uint32_t code = 0; // Fail
        uint32_t stallMs = 0; // Stall, HalfReply
    };

    HelperControl(StartRecord start, proxyhelper::FrameSettings frames);

    // The rule for a command of `commandType`, used up by one.
    Action Decide(uint32_t commandType);
    // A journal entry for a command that arrived; its sequence number.
    uint64_t Arrived(uint32_t commandType, const std::string& model, const std::string& serial);
    // The command of `sequence` was answered with `code`.
    void Answered(uint64_t sequence, uint32_t code);

    proxyhelper::FrameSettings Frames() const;
    void CountFrame(bool answered);
    void SetPreviewing(bool on) { previewing = on; }

    // One control request; `crashAfterReply` is set by a crash at once.
    proxyhelper::ControlReply Apply(const proxyhelper::ControlRequest& request, bool* crashAfterReply);

private:
    struct Rule {
        uint32_t commandType;
        uint32_t timesLeft; // 0: until cleared
        Action action;
    };

    void AddRule(uint32_t commandType, uint32_t times, Action action);
    // A rule that holds the reply `ms` (Stall, HalfReply); false above 60000 ms.
    bool AddHeldRule(Action::Kind kind, uint32_t commandType, uint32_t times, uint32_t ms);
    void FillJournal(proxyhelper::ControlReply* reply, bool clear);

    const StartRecord start;
    mutable Mutex mutex;
    std::deque<Rule> rules GUARDED_BY(mutex);
    std::deque<proxyhelper::JournalEntry> journal GUARDED_BY(mutex);
    uint64_t nextSequence GUARDED_BY(mutex) = 1;
    proxyhelper::FrameSettings frames GUARDED_BY(mutex);
    uint64_t framesSent GUARDED_BY(mutex) = 0;
    uint64_t framesAnswered GUARDED_BY(mutex) = 0;
    std::atomic<bool> previewing{false};
};
