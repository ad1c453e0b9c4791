/*
 * Turns the bytes of one command into the bytes of its reply. A command is parsed, entered in the
 * journal and matched against the fault rules; only then is it answered from the scenario or by
 * the camera, and the entry is marked with the code. Half replies, shutdown and the unserved pause
 * merely leave state behind in OnRequest, which the port's loop must act on after each round.
 */
#include "tools/proxy-helper/HelperCommandPort.h"

#include "protobuf/MessageBytes.h"

#include <csignal>
#include <thread>
#include <unistd.h>
#include <utility>

using qvxapi::APICommand;
using qvxapi::APIResponse;

namespace {

// Far more than a socket takes at once, so only its first part goes out.
constexpr size_t kHalfReplyBytes = 4u << 20;

// SIGKILL cannot be caught, so the process ends with no cleanup. The exit after it keeps the
// noreturn promise, with 128 + 9 as the shell reports that signal.
[[noreturn]] void Crash()
{
    raise(SIGKILL);
    _exit(137);
}

// A helper that never answers holds the request until it is ended.
[[noreturn]] void HoldForever()
{
    // pause returns after a handled signal, hence the loop.
    for (;;)
        pause();
}

} // namespace

HelperCommandPort::HelperCommandPort(
    const proxyhelper::Scenario& scenario_, WifiCamera& camera_, HelperControl& control_)
    : scenario(scenario_)
    , camera(camera_)
    , control(control_)
{}

std::optional<std::vector<uint8_t>> HelperCommandPort::OnRequest(const uint8_t* data, size_t length)
{
    APICommand command;
    // Bytes that do not parse are refused before the journal, so they leave no entry and use up no
    // rule.
    if (!ParseMessage(command, data, length)) {
        APIResponse refused;
        refused.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return SerializeMessage(refused);
    }
    const uint32_t type = uint32_t(command.command_type());
    const bool named = command.cameras_size() > 0;
    // Entered before the rule is applied, so a command that gets no reply still shows in the
    // journal, as unanswered.
    const uint64_t sequence = control.Arrived(
        type, named ? command.cameras(0).model_name() : "", named ? command.cameras(0).serial_number() : "");

    const HelperControl::Action action = control.Decide(type);
    APIResponse response;
    switch (action.kind) {
    case HelperControl::Action::Crash:
        Crash();
    // The camera is never asked here, so the command has no effect on it.
    case HelperControl::Action::NoReply:
        return std::nullopt;
    case HelperControl::Action::Fail:
        // A rule with code 0 sends a reply whose response code is left unset.
        if (action.code != 0)
            response.set_response_code(APIResponse::ResponseCode(action.code));
        break;
    case HelperControl::Action::HalfReply:
        return HalfReply(sequence, action.stallMs);
    case HelperControl::Action::Stall:
        // The command is carried out only after the wait, and the thread serves no other command
        // meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(action.stallMs));
        response = Answer(command);
        break;
    case HelperControl::Action::Answer:
        response = Answer(command);
        break;
    }
    control.Answered(sequence, uint32_t(response.response_code()));
    // Copies the camera's state for the control port, which reports this flag and does not ask the
    // camera itself.
    control.SetPreviewing(camera.IsPreviewing());
    return SerializeMessage(response);
}

// Without a code: should all of it get through after all, it is still no answer.
std::vector<uint8_t> HelperCommandPort::HalfReply(uint64_t sequence, uint32_t holdMs_)
{
    // Kept for HoldHalfReply, which waits and marks the journal entry once the port's round is
    // over.
    heldSequence = sequence;
    holdMs = holdMs_;
    APIResponse padded;
    padded.add_cameras()->set_model_name(std::string(kHalfReplyBytes, 'x'));
    return SerializeMessage(padded);
}

void HelperCommandPort::HoldHalfReply()
{
    if (holdMs == 0)
        return;
    // The exchange clears the hold, so later rounds do not wait again for the same reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::exchange(holdMs, 0)));
    control.Answered(heldSequence, 0);
}

// Handles the commands that concern the helper itself and passes the others on to the camera. A
// silent pid reply never returns, which blocks this port's thread for good while the control port
// goes on in its own.
APIResponse HelperCommandPort::Answer(const APICommand& command)
{
    APIResponse response;
    switch (command.command_type()) {
    case APICommand::PROXY_GET_PID:
        switch (scenario.pid_reply()) {
        case proxyhelper::PID_SILENT:
            HoldForever();
        case proxyhelper::PID_REFUSED:
            response.set_response_code(APIResponse::ERROR);
            break;
        default:
            response.set_response_code(APIResponse::SUCCESS);
            response.add_proxies()->set_host_pid(
                scenario.pid_reply() == proxyhelper::PID_WRONG ? getpid() + 1 : getpid());
            // Set only when a pid was given, right or wrong; a refusal leaves the port served.
            unservedMs = scenario.unserved_after_pid_ms();
            break;
        }
        return response;
    case APICommand::SERVICE_SHUTDOWN:
        // An ignored shutdown is still answered with success; only the exit is left out.
        if (!scenario.ignore_shutdown())
            exitRequested = true;
        response.set_response_code(APIResponse::SUCCESS);
        return response;
    default:
        return AnswerForCamera(command);
    }
}

APIResponse HelperCommandPort::AnswerForCamera(const APICommand& command)
{
    APIResponse response = camera.Answer(command);
    // The reply is changed only for an open that has a camera in it, since mutable_cameras(0)
    // needs an existing element.
    if (command.command_type() != APICommand::CAMERA_OPEN_SESSION || !scenario.has_open_reply_camera()
        || response.cameras_size() == 0)
        return response;
    const proxyhelper::Identity& named = scenario.open_reply_camera();
    response.mutable_cameras(0)->set_model_name(named.model_name());
    response.mutable_cameras(0)->set_serial_number(named.serial_number());
    return response;
}
