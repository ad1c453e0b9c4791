/*
 * Carries out simulator controls by turning plain arguments into protobuf requests and handing
 * them to the process-wide SimSdk, which holds the state; the functions here keep none. The
 * wrappers that can fail share one path: fill a message, call the SDK with a local reason string,
 * and let Done pass the outcome on. Apply is the second way in, for requests that arrive as one
 * ControlRequest, and it calls the SDK directly because the parts of that request are already the
 * messages the SDK takes. Answer puts the byte form of requests and replies around Apply.
 */
#include "platform/kpxkit/SimControl.h"

#include "platform/kpxkit/SimSdk.h"
#include "platform/sim/SimControlServer.h"

namespace kpxsim {
namespace {

// Callers write the SDK call and `reason` as arguments of the same Done call, and C++ does not fix
// which is evaluated first. That works because `reason` is a reference: it is read only in this
// body, after the SDK has filled it. Taken by value, it could be copied while still empty. On
// success the caller's string is left untouched.
bool Done(bool ok, const std::string& reason, std::string* error)
{
    if (!ok && error != nullptr)
        *error = reason;
    return ok;
}

// SetBusy, SetGone and SetNormal all come through here, so a camera's answer mode is one value
// that a later call replaces, not three separate switches.
bool SetAnswerMode(const std::string& serialNumber, Mode mode, KpxError busyCode, std::string* error)
{
    SetMode request;
    request.set_serial_number(serialNumber);
    request.set_mode(mode);
    request.set_busy_code(busyCode);
    // The SDK gets the address of a real string even when the caller passed a null `error`; Done
    // makes the null check.
    std::string reason;
    return Done(SimSdk::Instance().SetAnswerMode(request, &reason), reason, error);
}

} // namespace

Camera SimControl::UsbCamera(const std::string& modelName, const std::string& serialNumber)
{
    Camera camera;
    camera.set_model_name(modelName);
    camera.set_serial_number(serialNumber);
    camera.set_sub_type(kKpxDeviceSubType_Usb);
    return camera;
}

bool SimControl::Plug(const Camera& wanted, std::string* error)
{
    std::string reason;
    return Done(SimSdk::Instance().Plug(wanted, &reason), reason, error);
}

bool SimControl::Unplug(const std::string& serialNumber, std::string* error)
{
    std::string reason;
    return Done(SimSdk::Instance().Unplug(serialNumber, &reason), reason, error);
}

bool SimControl::SetBusy(const std::string& serialNumber, KpxError code, std::string* error)
{
    return SetAnswerMode(serialNumber, MODE_BUSY, code, error);
}

// Only SetBusy lets the caller choose a code. SetAnswerMode fills the busy code for every mode, so
// this call and SetNormal send KPX_ERR_DEVICE_BUSY in that field.
bool SimControl::SetGone(const std::string& serialNumber, std::string* error)
{
    return SetAnswerMode(serialNumber, MODE_GONE, KPX_ERR_DEVICE_BUSY, error);
}

bool SimControl::SetNormal(const std::string& serialNumber, std::string* error)
{
    return SetAnswerMode(serialNumber, MODE_NORMAL, KPX_ERR_DEVICE_BUSY, error);
}

bool SimControl::ChangeProperty(
    const std::string& serialNumber, KpxPropertyID property, int64_t value, std::string* error)
{
    // The namespace is spelled out because inside this class the bare name finds the member
    // function, which hides the message type. StepFrames and HoldDownloads need the same.
    kpxsim::ChangeProperty request;
    request.set_serial_number(serialNumber);
    request.set_id(property);
    request.set_value(value);
    std::string reason;
    return Done(SimSdk::Instance().ChangeProperty(request, &reason), reason, error);
}

bool SimControl::SendStateEvent(const std::string& serialNumber, KpxStateEvent event, std::string* error)
{
    StateEvent request;
    request.set_serial_number(serialNumber);
    request.set_event(event);
    std::string reason;
    return Done(SimSdk::Instance().SendStateEvent(request, &reason), reason, error);
}

// All three values are sent each time, so a caller changing only the rate must repeat the current
// width and height. SimFramePacer turns a rate into whole frames: at 30, 100 ms add 100 * 30 /
// 1000 = 3.
bool SimControl::SetFrames(
    const std::string& serialNumber, uint32_t width, uint32_t height, uint32_t rate, std::string* error)
{
    FrameSettings request;
    request.set_serial_number(serialNumber);
    request.set_width(width);
    request.set_height(height);
    request.set_rate(rate);
    std::string reason;
    return Done(SimSdk::Instance().SetFrames(request, &reason), reason, error);
}

// Stepping by more than one does not queue separate pictures. SimFramePacer hands out only the
// newest frame, so at rate 0 a step of 3 after frame 5 gives frame 8 once, and 6 and 7 are
// skipped.
bool SimControl::StepFrames(const std::string& serialNumber, uint32_t count, std::string* error)
{
    kpxsim::StepFrames request;
    request.set_serial_number(serialNumber);
    request.set_count(count);
    std::string reason;
    return Done(SimSdk::Instance().StepFrames(request, &reason), reason, error);
}

bool SimControl::HoldDownloads(const std::string& serialNumber, bool hold, std::string* error)
{
    kpxsim::HoldDownloads request;
    request.set_serial_number(serialNumber);
    request.set_hold(hold);
    std::string reason;
    return Done(SimSdk::Instance().HoldDownloads(request, &reason), reason, error);
}

bool SimControl::FailFrames(
    const std::string& serialNumber, FrameFaultKind kind, uint32_t count, std::string* error)
{
    FrameFaults request;
    request.set_serial_number(serialNumber);
    request.set_kind(kind);
    request.set_count(count);
    std::string reason;
    return Done(SimSdk::Instance().AddFrameFaults(request, &reason), reason, error);
}

int SimControl::HeldDownloadCount()
{
    return SimSdk::Instance().HeldDownloadCount();
}

// The arguments go into the rule unchecked. SimFaults::Add is what refuses an unknown call name or
// a code of 0, so a test should look at the result, or a misspelt name leaves it without its
// failure.
bool SimControl::FailCall(const std::string& call, KpxError code, uint32_t times,
    const std::string& serialNumber, uint32_t id, std::string* error)
{
    FailRule rule;
    rule.set_call(call);
    rule.set_code(code);
    rule.set_times(times);
    rule.set_serial_number(serialNumber);
    rule.set_id(id);
    std::string reason;
    return Done(SimSdk::Instance().Fail(rule, &reason), reason, error);
}

void SimControl::ClearFailures()
{
    SimSdk::Instance().ClearFailures();
}

// A failed read is not reported: the caller gets whatever entries were filled in, so an empty list
// does not prove that the read worked.
std::vector<JournalEntry> SimControl::Journal(const std::string& call, const std::string& serialNumber)
{
    JournalQuery query;
    query.set_call(call);
    query.set_serial_number(serialNumber);
    std::vector<JournalEntry> entries;
    std::string ignored;
    SimSdk::Instance().ReadJournal(query, &entries, &ignored);
    return entries;
}

// Clearing is a journal read with the clear flag set and no call or serial number named; the
// entries it returns are dropped.
void SimControl::ClearJournal()
{
    JournalQuery query;
    query.set_clear(true);
    std::vector<JournalEntry> ignored;
    std::string reason;
    SimSdk::Instance().ReadJournal(query, &ignored, &reason);
}

void SimControl::SetJournalLiveView(bool on)
{
    SimSdk::Instance().SetJournalLiveView(on);
}

std::vector<CameraState> SimControl::Cameras()
{
    return SimSdk::Instance().Cameras();
}

void SimControl::SetClock(std::function<int64_t()> nowMs)
{
    SimSdk::Instance().SetClock(std::move(nowMs));
}

void SimControl::Reset()
{
    SimSdk::Instance().Reset();
}

// Each action maps to one SDK call, and a new action in the request needs its own case here. The
// reply always carries `ok`, and refusals travel inside it as text.
ControlReply SimControl::Apply(const ControlRequest& request)
{
    SimSdk& sdk = SimSdk::Instance();
    ControlReply reply;
    std::string error;
    // Stays true for the actions whose SDK calls report no result: clearing failures, switching
    // the live view journal and listing cameras.
    bool ok = true;
    switch (request.action_case()) {
    case ControlRequest::kPlug:
        ok = sdk.Plug(request.plug(), &error);
        break;
    case ControlRequest::kUnplug:
        ok = sdk.Unplug(request.unplug(), &error);
        break;
    case ControlRequest::kSetMode:
        ok = sdk.SetAnswerMode(request.set_mode(), &error);
        break;
    case ControlRequest::kChangeProperty:
        ok = sdk.ChangeProperty(request.change_property(), &error);
        break;
    case ControlRequest::kStateEvent:
        ok = sdk.SendStateEvent(request.state_event(), &error);
        break;
    case ControlRequest::kFrames:
        ok = sdk.SetFrames(request.frames(), &error);
        break;
    case ControlRequest::kStepFrames:
        ok = sdk.StepFrames(request.step_frames(), &error);
        break;
    case ControlRequest::kHoldDownloads:
        ok = sdk.HoldDownloads(request.hold_downloads(), &error);
        break;
    case ControlRequest::kFail:
        ok = sdk.Fail(request.fail(), &error);
        break;
    case ControlRequest::kClearFailures:
        sdk.ClearFailures();
        break;
    // The braces give `entries` its own scope; without them the later case labels would jump over
    // its initialization, which C++ forbids.
    case ControlRequest::kJournal: {
        std::vector<JournalEntry> entries;
        ok = sdk.ReadJournal(request.journal(), &entries, &error);
        for (JournalEntry& entry : entries)
            *reply.add_journal() = std::move(entry);
        break;
    }
    case ControlRequest::kJournalLiveView:
        sdk.SetJournalLiveView(request.journal_live_view());
        break;
    case ControlRequest::kFrameFaults:
        ok = sdk.AddFrameFaults(request.frame_faults(), &error);
        break;
    case ControlRequest::kListCameras:
        for (CameraState& state : sdk.Cameras())
            *reply.add_cameras() = std::move(state);
        break;
    // An empty protobuf message parses without error, as does one whose only field this schema
    // does not know, so such requests end here and not at the parse check.
    case ControlRequest::ACTION_NOT_SET:
        ok = false;
        error = "the request names no action";
        break;
    }
    reply.set_ok(ok);
    // The text is sent only with a failure, so a client must decide by `ok` and not by looking for
    // an error.
    if (!ok)
        reply.set_error(error);
    return reply;
}

std::vector<uint8_t> SimControl::Answer(const uint8_t* data, size_t length)
{
    return sim::SimControlServer::Answer(data, length, &SimControl::Apply);
}

} // namespace kpxsim
