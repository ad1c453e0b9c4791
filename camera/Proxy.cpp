#include "camera/Proxy.h"

#include "camera/ProxyResponse.h"
#include "core/Logger.h"
#include "core/MessagePort.h"
#include "core/PortNames.h"
#include "imaging/Frame.h"
#include "platform/ChildProcess.h"
#include "platform/PortTransport.h"
#include "platform/SystemPaths.h"
#include "protobuf/MessageBytes.h"
#include "scene/RawFrameMessage.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using qvxapi::APICommand;
using qvxapi::APIResponse;

namespace {

constexpr const char* kHelperPath
    = "/Library/CoreMediaIO/Plug-Ins/DAL/Tavimo_x86_64.plugin/Contents/Resources/QVXProxy_x86_64";

// The earliest deadline of this thread's DeadlineScopes.
thread_local Proxy::Clock::time_point scopeDeadline = Proxy::Clock::time_point::max();

constexpr const char* kTimingVariable = "QVX_TEST_PROXY_TIMING";

// The timing `text` gives, from the defaults on; nothing when any pair does
// not parse. A test bound only shortens: one longer than its default stays
// at it, and its pair goes to `longer`.
std::optional<Proxy::Timing> ParseTiming(std::string_view text, std::vector<std::string_view>& longer)
{
    const std::pair<std::string_view, Proxy::Milliseconds Proxy::Timing::*> fields[] = {
        {"pidTimeout", &Proxy::Timing::pidTimeout},
        {"shutdownTimeout", &Proxy::Timing::shutdownTimeout},
        {"forwardDeadline", &Proxy::Timing::forwardDeadline},
        {"replyWait", &Proxy::Timing::replyWait},
        {"retryPause", &Proxy::Timing::retryPause},
        {"exitWait", &Proxy::Timing::exitWait},
        {"headlessRun", &Proxy::Timing::headlessRun},
        {"deferredRun", &Proxy::Timing::deferredRun},
    };
    Proxy::Timing timing;
    while (!text.empty()) {
        const size_t end = std::min(text.find(','), text.size());
        const std::string_view pair = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string_view name = pair.substr(0, equals);
        const std::string_view digits = pair.substr(equals + 1);
        int64_t ms = 0;
        const auto [last, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        const auto field = std::find_if(
            std::begin(fields), std::end(fields), [&](const auto& entry) { return entry.first == name; });
        if (failed != std::errc() || last != digits.data() + digits.size() || ms < 1
            || field == std::end(fields))
            return std::nullopt;
        if (Proxy::Milliseconds(ms) > Proxy::Timing{}.*(field->second))
            longer.push_back(pair);
        else
            timing.*(field->second) = Proxy::Milliseconds(ms);
    }
    return timing;
}

// The warning for the variable, or the one pair of it, not taken; `why` after it.
void WarnIgnored(std::string_view pair = {}, std::string_view why = {})
{
    std::string text = "Proxy::TimingFromEnvironment: ";
    text.append(kTimingVariable);
    if (!pair.empty())
        text.append(" ").append(pair);
    text.append(" ignored").append(why);
    Logger::Log(text, kLogWarning);
}

} // namespace

Proxy::Timing Proxy::TimingFromEnvironment()
{
    const char* text = std::getenv(kTimingVariable);
    if (text == nullptr || *text == '\0')
        return {};
    std::vector<std::string_view> longer;
    const std::optional<Timing> parsed = ParseTiming(text, longer);
    if (!parsed) {
        WarnIgnored();
        return {};
    }
    for (const std::string_view pair : longer)
        WarnIgnored(pair, ": longer than the real bound");
    return *parsed;
}

Proxy::DeadlineScope::DeadlineScope(Clock::time_point deadline)
    : outer(scopeDeadline)
{
    scopeDeadline = std::min(outer, deadline);
}

Proxy::DeadlineScope::~DeadlineScope()
{
    scopeDeadline = outer;
}

std::string Proxy::HelperPath()
{
    return SystemPath(kHelperPath);
}

Proxy::Proxy(int32_t id, const Timing& timing_)
    : proxyId(id)
    , timing(timing_)
    , commandPort(std::make_unique<MessagePort>())
{
    commandPort->SetRemoteName(PortName(PortKind::kProxyCommand, std::to_string(id)));
    Start();
    LearnPid();
}

Proxy::~Proxy()
{
    APICommand shutdown;
    shutdown.set_command_type(APICommand::SERVICE_SHUTDOWN);
    APIResponse response;
    // Once, with no retry: a helper that is not served any more is not waited for.
    if (!Exchange(shutdown, response, Clock::now() + timing.shutdownTimeout, false)
        || response.response_code() != APIResponse::SUCCESS)
        Logger::Log("Proxy::~Proxy: error shutting down proxy", kLogError);
    DestroyFramePort();
}

// Without a shell: the path is one argument, whatever it holds.
void Proxy::Start()
{
    const std::string path = HelperPath();
    int error = 0;
    process = ChildProcess::Start(path, {path, "proxyId", std::to_string(proxyId)}, &error);
    if (!process)
        Logger::Log("Proxy::Proxy: unable to start proxy " + path + ": " + std::strerror(error), kLogError);
}

void Proxy::LearnPid()
{
    APICommand request;
    request.set_command_type(APICommand::PROXY_GET_PID);
    APIResponse response;
    // Only the process started here counts: a reply naming another is not believed.
    if (process
        && Exchange(request, response, std::min(Clock::now() + timing.pidTimeout, scopeDeadline), true)
        && response.response_code() == APIResponse::SUCCESS && response.proxies_size() > 0
        && response.proxies(0).host_pid() == process->Pid())
        pid = response.proxies(0).host_pid();
    else
        Logger::Log("Proxy::Proxy: unable to get proxy pid", kLogError);
}

bool Proxy::SendCommand(const APICommand& command, APIResponse& response)
{
    response.set_response_code(APIResponse::RESPONSE_CODE_UNSPECIFIED);
    if (!Exchange(command, response, std::min(ForwardDeadline(), scopeDeadline), true, timing.replyWait))
        return false;
    return response.response_code() == APIResponse::SUCCESS;
}

bool Proxy::Exchange(const APICommand& command, APIResponse& response, Clock::time_point deadline, bool retry,
    Milliseconds tryLimit)
{
    const std::vector<uint8_t> request = SerializeMessage(command);
    for (;;) {
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        std::optional<std::vector<uint8_t>> reply;
        // A try that nobody takes ends at once; one that is taken is bounded
        // by the try limit, whatever part of the reply has come.
        const PortStatus status
            = commandPort->SendWithin(request.data(), request.size(), &reply, std::min(left, tryLimit));
        // Nobody received it: sending it again cannot repeat it.
        if (status == PortStatus::NoServer && retry && Clock::now() + timing.retryPause < deadline
            && HelperMayServeLater()) {
            std::this_thread::sleep_for(timing.retryPause);
            continue;
        }
        if (status == PortStatus::Ok && reply && !reply->empty() && ParseMessage(response, *reply)
            && response.response_code() != APIResponse::RESPONSE_CODE_UNSPECIFIED) {
            // The one check of every reply: peers are answered only codes
            // they know, and no camera is held that no command could name.
            ValidateProxyResponse(&response);
            return true;
        }
        break;
    }
    if (command.command_type() != APICommand::SERVICE_SHUTDOWN)
        Logger::Log("Proxy::SendCommand: error sending command", kLogError);
    response.set_response_code(APIResponse::ERROR);
    return false;
}

bool Proxy::HelperMayServeLater()
{
    return process && !process->HasExited();
}

std::unique_ptr<ChildProcess> Proxy::ReleaseProcess()
{
    return std::move(process);
}

void Proxy::SetCamera(Camera* camera_)
{
    ScopedLock lock(cameraLock);
    camera = camera_;
}

Camera* Proxy::GetCamera() const
{
    ScopedLock lock(cameraLock);
    return camera;
}

void Proxy::DetachCamera()
{
    Camera* detached = nullptr;
    {
        ScopedLock lock(cameraLock);
        detached = std::exchange(camera, nullptr);
    }
    // Outside the lock: the camera may call back into SetCamera.
    if (detached != nullptr)
        UnlinkCamera(*detached);
}

bool Proxy::CreateFramePort()
{
    ScopedLock portLock(framePortLock);
    ScopedLock lock(cameraLock);
    if (camera == nullptr || framePort)
        return true;
    auto made = std::make_unique<MessagePort>();
    made->SetLocalName(FramePortName(*camera));
    made->KeepRequestBuffers(RawFrameMessage::kLargestTaken);
    // Kept only once it serves, so the next start tries the name again.
    framePortRefused = !made->Listen([this](int32_t, RequestBufferPool::Buffer data,
                                         size_t length) -> std::optional<std::vector<uint8_t>> {
        return OnFramePortMessage(std::move(data), length);
    });
    if (!framePortRefused)
        framePort = std::move(made);
    return !framePortRefused;
}

// The port's thread may be waiting for cameraLock inside OnFramePortMessage:
// the port is joined without it.
void Proxy::DestroyFramePort()
{
    ScopedLock lock(framePortLock);
    framePort.reset();
}

bool Proxy::HasFramePort() const
{
    ScopedLock lock(framePortLock);
    return framePort != nullptr;
}

bool Proxy::IsFramePortRefused() const
{
    ScopedLock lock(framePortLock);
    return framePortRefused;
}

std::vector<uint8_t> Proxy::OnFramePortMessage(const uint8_t* data, size_t length)
{
    return OnFramePortMessage(RawFrameMessage::Copy(data, length), length);
}

std::vector<uint8_t> Proxy::OnFramePortMessage(RequestBufferPool::Buffer data, size_t length)
{
    try {
        const auto message = RawFrameMessage::Parse(data.get(), length);
        if (message && message->FitsFrameBound("Proxy::OnFramePortMessage")) {
            std::unique_ptr<Frame> frame = message->ToRgbaFrame(std::move(data));
            ScopedLock lock(cameraLock);
            if (camera != nullptr)
                HandFrameToCamera(*camera, std::move(frame));
        }
    } catch (const std::exception& error) {
        Logger::Log(std::string("Proxy::OnFramePortMessage: frame dropped: ") + error.what(), kLogError);
    }
    return RawFrameMessage::SuccessReply();
}

std::optional<Proxy::CameraIdentity> Proxy::OpenedCamera(const APIResponse& response)
{
    if (response.cameras_size() == 0)
        return std::nullopt;
    const qvxapi::APICamera& opened = response.cameras(0);
    // An empty identity would match the first held camera.
    if (opened.model_name().empty() || opened.serial_number().empty())
        return std::nullopt;
    return CameraIdentity{opened.model_name(), opened.serial_number()};
}
