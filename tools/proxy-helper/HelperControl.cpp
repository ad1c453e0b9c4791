/*
 * Keeps the journal, fault rules, frame settings and counts that the helper's threads share, all
 * under one mutex, with the preview flag as a separate atomic. Control requests come in through
 * Apply and change the rules or settings. The command port then calls Arrived, Decide and Answered
 * for a command, linked by the sequence number, and the frame sender reads the settings and
 * reports its frames.
 */
#include "tools/proxy-helper/HelperControl.h"

#include "tools/proxy-helper/HelperScenario.h"

#include <unistd.h>

using proxyhelper::ControlReply;
using proxyhelper::ControlRequest;

namespace {

// A journal longer than this forgets its oldest entries.
constexpr size_t kMaxJournal = 10000;
constexpr uint32_t kMaxStallMs = 60000;
// The code of a fail rule whose request gives none.
constexpr uint32_t kError = 2;

ControlReply Refusal(const std::string& error)
{
    ControlReply reply;
    reply.set_ok(false);
    reply.set_error(error);
    return reply;
}

} // namespace

HelperControl::HelperControl(StartRecord start_, proxyhelper::FrameSettings frames_)
    : start(std::move(start_))
    , frames(std::move(frames_))
{}

// The first matching rule in the order of adding wins, and type 0 matches every command. A rule
// with times 2 goes 2, 1, 0 and is erased on its second use.
HelperControl::Action HelperControl::Decide(uint32_t commandType)
{
    ScopedLock lock(mutex);
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
        if (rule->commandType != 0 && rule->commandType != commandType)
            continue;
        // Copied first, because erasing the rule makes the iterator invalid.
        const Action action = rule->action;
        // The test for above 0 keeps an unlimited rule, stored as 0, from wrapping around to a
        // huge count.
        if (rule->timesLeft > 0 && --rule->timesLeft == 0)
            rules.erase(rule);
        return action;
    }
    return {};
}

uint64_t HelperControl::Arrived(uint32_t commandType, const std::string& model, const std::string& serial)
{
    ScopedLock lock(mutex);
    proxyhelper::JournalEntry entry;
    // Numbers start at 1 and go on after the journal is cleared, so a late answer cannot mark a
    // newer entry by mistake.
    entry.set_sequence(nextSequence++);
    entry.set_command_type(commandType);
    entry.set_model_name(model);
    entry.set_serial_number(serial);
    journal.push_back(entry);
    if (journal.size() > kMaxJournal)
        journal.pop_front();
    return entry.sequence();
}

void HelperControl::Answered(uint64_t sequence, uint32_t code)
{
    ScopedLock lock(mutex);
    // Searched from the newest, where the entry normally is. If it was cleared or dropped
    // meanwhile, nothing is marked.
    for (auto entry = journal.rbegin(); entry != journal.rend(); ++entry) {
        if (entry->sequence() == sequence) {
            entry->set_answered(true);
            entry->set_response_code(code);
            return;
        }
    }
}

// Returns a copy, so the caller can use it without the lock.
proxyhelper::FrameSettings HelperControl::Frames() const
{
    ScopedLock lock(mutex);
    return frames;
}

void HelperControl::CountFrame(bool answered)
{
    ScopedLock lock(mutex);
    ++framesSent;
    if (answered)
        ++framesAnswered;
}

void HelperControl::AddRule(uint32_t commandType, uint32_t times, Action action)
{
    ScopedLock lock(mutex);
    rules.push_back({commandType, times, action});
}

// Nothing is added when the time is refused; exactly 60000 ms is accepted.
bool HelperControl::AddHeldRule(Action::Kind kind, uint32_t commandType, uint32_t times, uint32_t ms)
{
    if (ms > kMaxStallMs)
        return false;
    AddRule(commandType, times, {kind, 0, ms});
    return true;
}

void HelperControl::FillJournal(ControlReply* reply, bool clear)
{
    // Copying and clearing share one lock, so no command can arrive in between and be lost unread.
    // The frame counts are not reset.
    ScopedLock lock(mutex);
    for (const proxyhelper::JournalEntry& entry : journal)
        *reply->add_journal() = entry;
    if (clear)
        journal.clear();
    reply->set_frames_sent(framesSent);
    reply->set_frames_answered(framesAnswered);
}

// Carries out one request. A refusal returns early with ok false and its reason; the other paths
// fall through to ok and the pid at the end.
ControlReply HelperControl::Apply(const ControlRequest& request, bool* crashAfterReply)
{
    ControlReply reply;
    switch (request.action_case()) {
    case ControlRequest::kJournal:
        FillJournal(&reply, request.journal().clear());
        reply.set_previewing(previewing);
        start.FillReply(&reply);
        break;
    case ControlRequest::kFrames: {
        std::string error;
        // Checked before the merge, so a refused request leaves the settings as they were.
        if (!HelperScenario::CheckFrames(request.frames(), &error))
            return Refusal(error);
        ScopedLock lock(mutex);
        // Only fields present in the request are replaced: a request with just rate 10 keeps the
        // width and height.
        frames.MergeFrom(request.frames());
        break;
    }
    case ControlRequest::kFail:
        AddRule(request.fail().command_type(), request.fail().times(),
            {Action::Fail, request.fail().has_code() ? request.fail().code() : kError, 0});
        break;
    case ControlRequest::kNoReply:
        AddRule(request.no_reply().command_type(), request.no_reply().times(), {Action::NoReply, 0, 0});
        break;
    case ControlRequest::kStall:
        if (!AddHeldRule(
                Action::Stall, request.stall().command_type(), request.stall().times(), request.stall().ms()))
            return Refusal("stall ms is above 60000");
        break;
    case ControlRequest::kHalfReply:
        if (!AddHeldRule(Action::HalfReply, request.half_reply().command_type(), request.half_reply().times(),
                request.half_reply().ms()))
            return Refusal("half_reply ms is above 60000");
        break;
    case ControlRequest::kCrash:
        // Without a command type only the flag is set, so that the caller can send this reply
        // before it ends the process. With a type, the crash waits for such a command.
        if (request.crash().command_type() == 0)
            *crashAfterReply = true;
        else
            AddRule(request.crash().command_type(), 0, {Action::Crash, 0, 0});
        break;
    case ControlRequest::kClearFaults: {
        ScopedLock lock(mutex);
        rules.clear();
        break;
    }
    default:
        return Refusal("no action given");
    }
    reply.set_ok(true);
    reply.set_pid(getpid());
    return reply;
}
