/*
 * Turns the direct calls of tests and the messages of the control port into calls on the one
 * SimCaptureSystem. The named methods build the request message where one is needed and return the
 * outcome in C++ terms, while Apply takes a ControlRequest and wraps the same outcome in a
 * ControlReply. No state is kept here and locking is left to the system, so two calls in a row are
 * two steps that another thread can come between.
 */
#include "platform/capturesim/SimCaptureControl.h"

#include "platform/capturesim/SimCaptureSystem.h"
#include "platform/sim/SimControlServer.h"

namespace capturesim {
namespace {

SimCaptureSystem& System()
{
    return SimCaptureSystem::Instance();
}

// Passes `done` through, so a call can be reported and returned in one expression. On success
// `*error` keeps whatever text it held.
bool Report(bool done, const std::string& reason, std::string* error)
{
    if (!done && error != nullptr)
        *error = reason;
    return done;
}

// The error field is set on failure only, so a reply that is ok carries no error text.
ControlReply Outcome(bool done, const std::string& error)
{
    ControlReply reply;
    reply.set_ok(done);
    if (!done)
        reply.set_error(error);
    return reply;
}

// The system locks anew for each of the three questions, so the devices, the access state and the
// request count are not one snapshot when other threads change them.
ControlReply Listing()
{
    ControlReply reply;
    reply.set_ok(true);
    // The returned vector lives until the loop ends, so its entries can be moved out rather than
    // copied.
    for (DeviceState& state : System().DeviceStates())
        *reply.add_devices() = std::move(state);
    // The cast needs Authorization and CaptureAuthorization to keep the same numeric values;
    // SetAccess below casts the other way.
    reply.set_access(static_cast<Authorization>(System().Access()));
    reply.set_access_requests(System().AccessRequests());
    return reply;
}

// The reply to a plug is the whole listing, which is where the sender finds a unique id that was
// made for the device.
ControlReply ApplyPlug(const Device& device)
{
    std::string uniqueId, error;
    if (!System().Plug(device, &uniqueId, &error))
        return Outcome(false, error);
    return Listing();
}

} // namespace

Device SimCaptureControl::MakeDevice(const std::string& name, uint32_t width, uint32_t height, uint32_t rate)
{
    Device device;
    device.set_name(name);
    device.set_width(width);
    device.set_height(height);
    device.set_frame_rate(rate);
    return device;
}

std::string SimCaptureControl::Plug(const Device& device, std::string* error)
{
    std::string uniqueId, reason;
    // Arguments are evaluated in no fixed order, but `reason` goes in by reference and is read
    // inside Report, after Plug has filled it. The id is read after Report returns. The other
    // methods that use Report rely on the same rule.
    return Report(System().Plug(device, &uniqueId, &reason), reason, error) ? uniqueId : std::string();
}

bool SimCaptureControl::Unplug(const std::string& uniqueId, std::string* error)
{
    std::string reason;
    return Report(System().Unplug(uniqueId, &reason), reason, error);
}

void SimCaptureControl::SetAccess(CaptureAuthorization state, uint32_t grantAfterRequests)
{
    AccessState access;
    access.set_state(static_cast<Authorization>(state));
    access.set_grant_after_requests(grantAfterRequests);
    System().SetAccess(access);
}

uint32_t SimCaptureControl::AccessRequests()
{
    return System().AccessRequests();
}

bool SimCaptureControl::SetFrames(const FrameSettings& settings, std::string* error)
{
    std::string reason;
    return Report(System().SetFrames(settings, &reason), reason, error);
}

bool SimCaptureControl::StepFrames(const std::string& uniqueId, uint32_t count, std::string* error)
{
    // Qualified because inside this method the plain name StepFrames means the method and hides
    // the message type; HoldDeliveries below has the same clash.
    capturesim::StepFrames request;
    request.set_device(uniqueId);
    request.set_count(count);
    std::string reason;
    return Report(System().StepFrames(request, &reason), reason, error);
}

bool SimCaptureControl::HoldDeliveries(const std::string& uniqueId, bool hold, std::string* error)
{
    capturesim::HoldDeliveries request;
    request.set_device(uniqueId);
    request.set_hold(hold);
    std::string reason;
    return Report(System().HoldDeliveries(request, &reason), reason, error);
}

// Looks only through devices plugged in now, so 0 can also mean that no device has this id.
uint32_t SimCaptureControl::HeldDeliveries(const std::string& uniqueId)
{
    for (const DeviceState& state : System().DeviceStates()) {
        if (state.unique_id() == uniqueId)
            return state.held_deliveries();
    }
    return 0;
}

bool SimCaptureControl::FailCall(
    const std::string& call, const std::string& uniqueId, uint32_t times, std::string* error)
{
    FailRule rule;
    rule.set_call(call);
    rule.set_device(uniqueId);
    rule.set_times(times);
    std::string reason;
    return Report(System().Fail(rule, &reason), reason, error);
}

void SimCaptureControl::ClearFailures()
{
    System().ClearFailures();
}

std::vector<JournalEntry> SimCaptureControl::Journal(const std::string& call, const std::string& uniqueId)
{
    JournalQuery query;
    query.set_call(call);
    query.set_device(uniqueId);
    return System().ReadJournal(query);
}

// Clearing is a flag of a journal query, so this reads with empty filters and drops the entries
// returned.
void SimCaptureControl::ClearJournal()
{
    JournalQuery query;
    query.set_clear(true);
    System().ReadJournal(query);
}

std::vector<DeviceState> SimCaptureControl::Devices()
{
    return System().DeviceStates();
}

void SimCaptureControl::SetClock(std::function<int64_t()> nowUs)
{
    System().SetClock(std::move(nowUs));
}

void SimCaptureControl::Reset()
{
    System().Reset();
}

// Failure texts reach Outcome by reference and are read once the system call has returned. There
// is no default case: a request without an action leaves the switch and is refused at the end.
ControlReply SimCaptureControl::Apply(const ControlRequest& request)
{
    std::string error;
    switch (request.action_case()) {
    case ControlRequest::kPlug:
        return ApplyPlug(request.plug());
    case ControlRequest::kUnplug:
        return Outcome(System().Unplug(request.unplug(), &error), error);
    case ControlRequest::kAccess:
        System().SetAccess(request.access());
        return Outcome(true, "");
    case ControlRequest::kFrames:
        return Outcome(System().SetFrames(request.frames(), &error), error);
    case ControlRequest::kStepFrames:
        return Outcome(System().StepFrames(request.step_frames(), &error), error);
    case ControlRequest::kHoldDeliveries:
        return Outcome(System().HoldDeliveries(request.hold_deliveries(), &error), error);
    case ControlRequest::kFail:
        return Outcome(System().Fail(request.fail(), &error), error);
    case ControlRequest::kClearFailures:
        System().ClearFailures();
        return Outcome(true, "");
    case ControlRequest::kJournal: {
        ControlReply reply = Outcome(true, "");
        // ReadJournal also clears the journal when the query asks for it, so these entries may be
        // the last copy.
        for (JournalEntry& entry : System().ReadJournal(request.journal()))
            *reply.add_journal() = std::move(entry);
        return reply;
    }
    case ControlRequest::kListDevices:
        return Listing();
    case ControlRequest::ACTION_NOT_SET:
        break;
    }
    return Outcome(false, "the request names no action");
}

// SimControlServer decodes the bytes and encodes the reply around Apply, which is static and so
// needs no object to be called on.
std::vector<uint8_t> SimCaptureControl::Answer(const uint8_t* data, size_t length)
{
    return sim::SimControlServer::Answer(data, length, &SimCaptureControl::Apply);
}

} // namespace capturesim
