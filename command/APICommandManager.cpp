/*
 * Receives serialized API commands from the command port, runs the matching handler under one
 * operations lock and returns the serialized answer. Callback parses the bytes, Dispatch filters
 * by headless mode and looks the type up in a table, and RunGuarded turns an exception into an
 * ERROR answer. A handler can postpone its reply through AnswerLater; RunDeferred then finishes
 * the command on another thread. Events go out separately through PostEvent, under a lock of their
 * own. Teardown has a fixed order: instance pointer, port, deferred commands, managed objects,
 * event sender.
 */
#include "command/APICommandManager.h"

#include "core/Event.h"
#include "core/EventSender.h"
#include "core/GlobalSettings.h"
#include "core/KillSwitch.h"
#include "core/Logger.h"
#include "core/MessagePort.h"
#include "core/PortNames.h"
#include "protobuf/MessageBytes.h"
#include "scene/StreamRequest.h"

#include <chrono>
#include <exception>
#include <utility>

using qvxapi::APICommand;
using qvxapi::APIResponse;

namespace {

// Written only under instanceMutex; atomic because GetInstance reads it without that lock.
std::atomic<APICommandManager*> instance{nullptr};
// Held by the kill switch while it calls into the manager, and by the destructor
// while it clears the instance, so a shutdown request never meets a dying manager.
Mutex instanceMutex;

} // namespace

APICommandManager::APICommandManager(CameraTiming cameraTiming, const Proxy::Timing& proxyTiming)
    : upwardCalls(*this)
    , cameraManager(std::move(cameraTiming), &upwardCalls)
    , captureDeviceManager(&upwardCalls)
    , sceneManager(SceneTiming::Real(), true, &upwardCalls)
    , inputStreamManager(&upwardCalls)
    , proxyManager(proxyTiming)
    , deferredCommands([this](DeferredCommands::Deferred& deferred) { RunDeferred(deferred); })
{
    {
        ScopedLock lock(instanceMutex);
        instance = this;
        // Opened only here in the body, when every member the managers could reach through it has
        // been constructed.
        upwardCalls.Open();
    }
    {
        // Until this block has run, eventSender is null and PostEvent drops what it is given.
        ScopedLock lock(eventSenderMutex);
        eventSender = std::make_unique<EventSender>();
    }
    // Helpers left over from an earlier run of this service would hold the
    // proxy ports that new ones must serve.
    proxyManager.KillAllProxyProcesses();
    Logger::Log("api command manager instantiated", kLogDebug);
}

APICommandManager::~APICommandManager()
{
    {
        ScopedLock lock(instanceMutex);
        instance = nullptr;
        upwardCalls.Close();
    }
    {
        // The hosts are notified while the stream requests still exist; StopAll below destroys
        // them.
        ScopedLock operations(operationsMutex);
        NotifyStreamRequestsShuttingDown();
    }
    // Closed without the operations lock, which a handler on the port's thread may be waiting for.
    commandPort.reset();
    // The command it runs takes the operations lock, so it is joined without it.
    deferredCommands.Stop();
    {
        ScopedLock operations(operationsMutex);
        StopAll(true, true);
    }
    // Joined outside the lock: its thread may be posting right now.
    std::unique_ptr<EventSender> sender;
    {
        // Only the pointer moves under the lock. From here on PostEvent finds null and drops
        // events, so late posters never touch the sender being destroyed.
        ScopedLock lock(eventSenderMutex);
        sender = std::move(eventSender);
    }
    sender.reset();
    Logger::Log("api command manager destroyed", kLogDebug);
}

APICommandManager* APICommandManager::GetInstance()
{
    // The pointer does not keep the manager alive. A thread that can race with destruction has to
    // go through RequestShutdownOfInstance, which holds instanceMutex for the whole call.
    return instance;
}

bool APICommandManager::RequestShutdownOfInstance()
{
    ScopedLock lock(instanceMutex);
    APICommandManager* manager = instance;
    if (manager == nullptr)
        return false;
    // Still under instanceMutex, so the destructor waits at its first step until this returns.
    // Nothing that Shutdown calls may take that mutex again.
    manager->Shutdown(true);
    return true;
}

void APICommandManager::SetKillSwitch(KillSwitch* killSwitch_)
{
    // Not owned, so it has to outlive its use in Shutdown.
    killSwitch = killSwitch_;
}

void APICommandManager::Start()
{
    // The old port releases its name before the new one claims it.
    commandPort.reset();
    commandPort = std::make_unique<MessagePort>();
    commandPort->SetLocalName(PortName(PortKind::kCommand));
    commandPort->Listen(
        [this](int32_t, const uint8_t* data, size_t length) -> std::optional<std::vector<uint8_t>> {
            // The returned optional is always filled: a postponed answer is an empty vector, not
            // nullopt.
            return Callback(data, length);
        });
}

void APICommandManager::Stop()
{
    // Commands already handed to deferredCommands carry on; only the destructor stops those.
    commandPort.reset();
}

std::vector<uint8_t> APICommandManager::Callback(const uint8_t* data, size_t length)
{
    APIResponse response;
    // Stays true when parsing fails or the step throws, so those errors are answered from here.
    bool now = true;
    RunGuarded(response, [&] {
        APICommand command;
        // Protobuf can accept zero bytes as a message with no field set, so an empty request is
        // refused before parsing.
        if (length < 1 || !ParseMessage(command, data, length))
            response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        else
            now = Dispatch(command, response);
    });
    // The port sends what the deferred command answers instead.
    if (!now)
        return {};
    return Answered(response);
}

void APICommandManager::RunGuarded(APIResponse& response, const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& error) {
        Logger::Log(std::string("APICommandManager::Callback: command failed: ") + error.what(), kLogError);
        // Drops whatever the failed step had already filled in, so the client gets a bare ERROR
        // and no partial data.
        response.Clear();
        response.set_response_code(APIResponse::ERROR);
    } catch (...) {
        Logger::Log("APICommandManager::Callback: command failed", kLogError);
        response.Clear();
        response.set_response_code(APIResponse::ERROR);
    }
}

std::vector<uint8_t> APICommandManager::Answered(APIResponse& response)
{
    // Every handler sets a code; one that forgot must not answer "unspecified".
    if (!response.has_response_code() || response.response_code() == APIResponse::RESPONSE_CODE_UNSPECIFIED)
        response.set_response_code(APIResponse::ERROR);
    Logger::Log("APICommandManager::Callback: returning response.", kLogInfo);
    return SerializeMessage(response);
}

bool APICommandManager::Dispatch(APICommand& command, APIResponse& response)
{
    const int type = command.command_type();
    // These checks need no manager state and run before the operations lock, so a refused command
    // never waits behind a long handler.
    if (GlobalSettings::IsHeadlessMode() && !AllowedWhileHeadless(type)) {
        Logger::Log("invalid command with headless mode enabled", kLogError);
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return true;
    }
    if (type == APICommand::COMMAND_TYPE_UNSPECIFIED) {
        Logger::Log("APICommandManager::Callback: COMMAND_TYPE_UNSPECIFIED", kLogError);
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return true;
    }
    const auto& table = DispatchTable();
    const auto entry = table.find(type);
    if (entry == table.end()) {
        Logger::Log("APICommandManager::Callback: unrecognized command", kLogError);
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return true;
    }
    Logger::Log(
        "APICommandManager::Callback: " + APICommand::CommandType_Name(command.command_type()), kLogInfo);
    ScopedLock operations(operationsMutex);
    (this->*entry->second)(command, response);
    // Reads and resets the flag while the lock is still held, so the next command starts with
    // false. A handler that called AnswerLater leaves true, and Dispatch returns false.
    return !std::exchange(answeredLater, false);
}

bool APICommandManager::AnswerLater(const APICommand& command)
{
    PendingReply reply = PortServer::ReplyLater();
    if (!reply)
        return false;
    // Its waits count from now: the client waits for the whole of it.
    DeferredCommands::Deferred deferred{command, std::move(reply),
        std::chrono::steady_clock::now() + proxyManager.Timing().deferredRun, eventGeneration};
    // The refusal branch still answers through deferred.reply, so it relies on a refused Post
    // leaving `deferred` untouched.
    if (!deferredCommands.Post(std::move(deferred))) {
        APIResponse refused;
        Logger::Log(
            "APICommandManager::AnswerLater: too many commands waiting for a proxy helper", kLogError);
        refused.set_response_code(APIResponse::ERROR);
        deferred.reply.Send(Answered(refused));
    }
    // Set after a refusal too: that reply has already been sent, and Callback must not send a
    // second one.
    answeredLater = true;
    return true;
}

void APICommandManager::RunDeferred(DeferredCommands::Deferred& deferred)
{
    APIResponse response;
    // An exception becomes an ERROR answer here as well, so the waiting client still hears back.
    RunGuarded(response, [&] { OpenProxiedCameraLater(deferred, response); });
    deferred.reply.Send(Answered(response));
}

bool APICommandManager::AllowedWhileHeadless(int type)
{
    // A new command type is refused in headless mode until it is listed here.
    switch (type) {
    case APICommand::STREAM_REQUEST_CREATE:
    case APICommand::STREAM_REQUEST_DESTROY:
    case APICommand::CAMERA_EVENT:
    case APICommand::GLOBAL_SETTINGS_GET:
    case APICommand::GLOBAL_SETTINGS_SET:
    case APICommand::SERVICE_SHUTDOWN:
    case APICommand::SERVICE_LOG_MESSAGE:
    case APICommand::SERVICE_DISABLE_HEADLESS_MODE:
    case APICommand::SERVICE_CLEAR_SAVES:
    case APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING:
        return true;
    default:
        return false;
    }
}

const APICommandManager::HandlerTable& APICommandManager::DispatchTable()
{
    // Built once, on first use; C++ makes that initialization thread-safe. The table is const
    // afterwards, so Dispatch can search it without a lock.
    static const HandlerTable table = [] {
        HandlerTable families;
        AddStreamRequestCommands(families);
        AddServiceCommands(families);
        AddHeadlessCommands(families);
        AddInputStreamCommands(families);
        AddStatsCommands(families);
        AddCameraCommands(families);
        AddSceneCommands(families);
        AddSceneSourceCommands(families);
        return families;
    }();
    return table;
}

void APICommandManager::PostEvent(std::unique_ptr<Event> event)
{
    // With no sender, the event is destroyed when this function returns.
    ScopedLock lock(eventSenderMutex);
    if (eventSender)
        eventSender->Enqueue(std::move(event));
}

void APICommandManager::StopAll(bool destroyStreamRequests, bool destroyCameras)
{
    // Comes before the queue is cleared, because a reaction may already have left the queue and be
    // waiting for the operations lock. If its event was made in generation 1 and this moves to 2,
    // the comparison fails and the reaction does nothing.
    BeginEventGeneration();
    {
        ScopedLock lock(eventSenderMutex);
        if (eventSender)
            eventSender->Clear();
    }
    if (destroyStreamRequests)
        DestroyStreamRequest(0, true);
    // The stream requests let go of their scenes before the scenes go.
    DetachAllStreamRequests();
    // Scenes go before the input streams and cameras they show.
    sceneManager.DestroyAllScenes();
    DestroyAllInputStreams();
    if (destroyCameras)
        DestroyAllCameras(true, true);
}

void APICommandManager::DestroyWifiCameraProxy()
{
    proxyManager.DestroyWifiCameraProxy();
}

void APICommandManager::Shutdown(bool request)
{
    Logger::Log("APICommandManager::Shutdown", kLogDebug);
    // Recorded before the camera check, so main sees the request even when no kill follows. The
    // operations lock is not taken here, as a stuck operation could be holding it.
    shutdownRequested = request;
    if (!cameraManager.HasStuckCamera())
        return;
    Logger::Log("APICommandManager::Shutdown: camera/s stuck streaming, killing service", kLogWarning);
    // main always hands over its kill switch; without one (a test) the request stands alone.
    if (killSwitch != nullptr)
        killSwitch->KillService();
}
