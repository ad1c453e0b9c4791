// The stream-request commands of the command manager, and its list of the
// hosts' stream requests.
#include "command/APICommandManager.h"
#include "command/Validation.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "scene/Scene.h"
#include "scene/StreamRequest.h"
#include "scene/StreamRequestEvent.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

using qvxapi::APICommand;
using qvxapi::APIResponse;
using qvxapi::APIStreamRequest;

namespace {

// AddStreamRequest tests this before it appends: with 31 requests held one more is taken, with 32
// the next is handed back. It also bounds the threads ForEachAtOnce starts, which are at most one
// for each request.
constexpr size_t kMaxStreamRequests = 32;

// The display name of a host's process name from the host-name map, or the
// process name itself when the map has none.
std::string HostName(const std::string& processName)
{
    std::string name = GlobalSettings::GetAppName(processName);
    return name.empty() ? processName : name;
}

// An exception that leaves a thread's function ends the whole process through std::terminate, so
// both kinds are caught and logged here. The caller gets no sign of the failure, and the work for
// the other requests goes on.
void RunGuarded(StreamRequest& request, const std::function<void(StreamRequest&)>& work)
{
    try {
        work(request);
    } catch (const std::exception& error) {
        Logger::Log(std::string("APICommandManager: stream request work failed: ") + error.what(), kLogError);
    } catch (...) {
        Logger::Log("APICommandManager: stream request work failed", kLogError);
    }
}

// Runs `work` for every request at once: each may wait on its host up to the
// notice limit, and the waits of hosts that stopped answering must not add up.
void ForEachAtOnce(
    const std::vector<StreamRequest*>& requests, const std::function<void(StreamRequest&)>& work)
{
    // A lone request runs on the calling thread, as there is no other wait to overlap with. An
    // empty list passes this test too, starts no thread and returns at once.
    if (requests.size() == 1) {
        RunGuarded(*requests[0], work);
        return;
    }
    std::vector<std::thread> threads;
    for (StreamRequest* request : requests) {
        try {
            // The pointer is captured by value because the loop variable changes with each pass.
            // `work` can be captured by reference because the joins below finish before the
            // caller's function object goes away.
            threads.emplace_back([request, &work] { RunGuarded(*request, work); });
        } catch (const std::system_error&) {
            RunGuarded(*request, work); // no thread to be had: this one waits in turn
        }
    }
    // Destroying a thread that was not joined would end the process. The joins also give callers
    // their guarantee that all work is done on return, which DestroyStreamRequest needs before it
    // frees the requests.
    for (std::thread& thread : threads)
        thread.join();
}

// Each host given the scene is told it is taken back, and may wait its notice limit.
void DetachAtOnce(const std::vector<StreamRequest*>& requests)
{
    ForEachAtOnce(requests, [](StreamRequest& request) { request.SetScene(nullptr); });
}

// On false the response is already filled in and the caller only has to return. ActOnStreamRequest
// reads stream_requests(0) only after a true.
bool PidValid(const APICommand& command, APIResponse& response)
{
    if (ValidateStreamRequest(&command, true))
        return true;
    response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
    return false;
}

// A pid that passed validation but names no held request gives ERROR, not ERROR_INVALID_COMMAND.
// `handler` serves only as the prefix of the log line.
bool FoundOrWarned(StreamRequest* request, const char* handler, APIResponse& response)
{
    if (request != nullptr)
        return true;
    Logger::Log(std::string(handler) + ": unable to find stream request", kLogWarning);
    response.set_response_code(APIResponse::ERROR);
    return false;
}

} // namespace

// Setting an empty function sends GetStreamScene back to the scene manager, since it tests the
// lookup on each call.
void APICommandManager::SetSceneLookup(SceneLookup lookup)
{
    ScopedLock operations(operationsMutex);
    sceneLookup = std::move(lookup);
}

// CreateStreamRequest passes this clock to the constructor of each new request. Nothing here hands
// it to requests already in the list.
void APICommandManager::SetStreamRequestClock(Streamer::PassClock clock)
{
    ScopedLock operations(operationsMutex);
    streamRequestClock = std::move(clock);
}

// A lookup that is set answers alone: its null is not tried again with the scene manager. Callers
// must be ready for null.
IStreamedScene* APICommandManager::GetStreamScene(int32_t sceneId)
{
    if (sceneLookup)
        return sceneLookup(sceneId);
    // The cast turns a negative id into a large one, so -1 is looked up as 4294967295.
    return sceneManager.GetScene(static_cast<uint32_t>(sceneId));
}

// The lock covers the search, not the use of the result. The pointer does not own the request and
// holds until DestroyStreamRequest takes that request out. Adding others does it no harm, because
// a growing vector moves the unique_ptrs and not the requests they point to.
StreamRequest* APICommandManager::FindStreamRequest(int32_t hostPid)
{
    ScopedLock lock(streamRequestMutex);
    const auto found = std::find_if(streamRequests.begin(), streamRequests.end(),
        [hostPid](const std::unique_ptr<StreamRequest>& request) { return request->GetId() == hostPid; });
    return found == streamRequests.end() ? nullptr : found->get();
}

// Logs only a hit. A miss is left to the caller, which reports it through FoundOrWarned under its
// own name.
StreamRequest* APICommandManager::GetStreamRequest(int32_t hostPid)
{
    StreamRequest* request = FindStreamRequest(hostPid);
    if (request != nullptr)
        Logger::Log("GetStreamRequest: stream request " + std::to_string(hostPid) + " retrieved", kLogInfo);
    return request;
}

// Copies the pointers so that slow work on the hosts can run without streamRequestMutex, which
// would otherwise block lookups and lists for as long as a host is waited for. The copy owns
// nothing and does not follow later additions or removals.
std::vector<StreamRequest*> APICommandManager::StreamRequestsNow()
{
    ScopedLock lock(streamRequestMutex);
    std::vector<StreamRequest*> requests;
    for (const auto& request : streamRequests)
        requests.push_back(request.get());
    return requests;
}

// Null means the list has taken ownership. A request that comes back was refused, for a full list
// or a pid already held, and belongs to the caller again.
std::unique_ptr<StreamRequest> APICommandManager::AddStreamRequest(std::unique_ptr<StreamRequest> request)
{
    if (!request)
        return request;
    const std::string pid = std::to_string(request->GetId());
    // The size test, the search for the same pid and the append stay under one lock. Were it
    // released between them, two calls with the same pid could both pass the search and both be
    // added.
    ScopedLock lock(streamRequestMutex);
    if (streamRequests.size() >= kMaxStreamRequests) {
        Logger::Log("CreateStreamRequest: maximum number of stream requests reached", kLogWarning);
        return request;
    }
    for (const auto& held : streamRequests) {
        if (held->GetId() == request->GetId()) {
            Logger::Log("CreateStreamRequest: stream request " + pid + " already exists", kLogWarning);
            return request;
        }
    }
    Logger::Log("CreateStreamRequest: stream request " + pid + " created", kLogInfo);
    streamRequests.push_back(std::move(request));
    return nullptr;
}

// Works in three steps: take the matching requests out of the list under the lock, stop their
// streamers without it, then detach and free them. From the first step on no lookup finds them.
// With `all` set hostPid is ignored, and a pid that is not held leaves nothing to do.
void APICommandManager::DestroyStreamRequest(int32_t hostPid, bool all)
{
    // Carries a request's ownership out of the list, together with the figures that have to be
    // read before its streamers stop.
    struct Ended {
        std::unique_ptr<StreamRequest> request;
        bool streaming;
        int32_t stream, busy, noDevice, wifi;
    };
    std::vector<Ended> removed;
    {
        // This scope ends before any host is waited for, so other users of the list are not held
        // up by the stops.
        ScopedLock lock(streamRequestMutex);
        for (auto it = streamRequests.begin(); it != streamRequests.end();) {
            if (!all && (*it)->GetId() != hostPid) {
                ++it;
                continue;
            }
            // Read before anything stops the App streamer: a stop clears its counts.
            StreamRequest& request = **it;
            // Moving the unique_ptr empties the list's slot but leaves the object where it is, so
            // `request`, bound beforehand, still serves the reads that follow. Going through *it
            // after the move would dereference null.
            removed.push_back({std::move(*it), request.IsStreaming(), request.GetStreamDuration(),
                request.GetBusyDuration(), request.GetNoDeviceDuration(), request.GetWifiDuration()});
            // erase returns the next element, so this branch must not advance as well. With pids
            // 5, 7, 9 and hostPid 7, the iterator stands on 9 after the erase.
            it = streamRequests.erase(it);
        }
    }
    std::vector<StreamRequest*> requests;
    for (Ended& ended : removed) {
        // Every counted start ends, also one too short to have lasted a second.
        if (ended.streaming)
            dataCollector.StreamEnded(
                ended.request->GetHostDescription(), ended.stream, ended.busy, ended.noDevice, ended.wifi);
        Logger::Log(
            "DestroyStreamRequest: destroying stream request " + std::to_string(ended.request->GetId()),
            kLogInfo);
        requests.push_back(ended.request.get());
    }
    // The streamers stop first, all at once: a host given a scene is told so
    // by each of them, on its App port first. What follows sends nothing more.
    ForEachAtOnce(requests, [](StreamRequest& request) {
        request.StopStream();
        request.StopPreview();
    });
    for (Ended& ended : removed) {
        ended.request->SetScene(nullptr);
        ended.request.reset();
    }
}

void APICommandManager::SetAllStreamRequestsToDefaultScene()
{
    // Scene 0 is the default scene. When it is missing, each request keeps the scene it has.
    IStreamedScene* scene = GetStreamScene(0);
    if (scene == nullptr) {
        Logger::Log("SetAllStreamRequestsToDefaultScene: default scene not available", kLogWarning);
        return;
    }
    for (StreamRequest* request : StreamRequestsNow())
        request->SetScene(scene);
}

// Only the scenes are taken away: unlike after DestroyStreamRequest, the requests stay in the list
// and can be given a scene again.
void APICommandManager::DetachAllStreamRequests()
{
    DetachAtOnce(StreamRequestsNow());
}

void APICommandManager::DetachStreamRequestsFromScene(int32_t sceneId)
{
    // Matches are collected under the lock and detached after it is released, because detaching
    // may wait on the hosts. For sceneId 2, requests in scenes 2 and 5 and one with no scene yield
    // just the first.
    std::vector<StreamRequest*> attached;
    {
        ScopedLock lock(streamRequestMutex);
        for (const auto& request : streamRequests) {
            if (request->GetScene() != nullptr && request->GetScene()->GetSceneId() == sceneId)
                attached.push_back(request.get());
        }
    }
    DetachAtOnce(attached);
}

// Returns once the notice to each host has finished or failed. The list itself is left as it was.
void APICommandManager::NotifyStreamRequestsShuttingDown()
{
    ForEachAtOnce(StreamRequestsNow(), [](StreamRequest& request) { request.NotifyShuttingDown(); });
}

// `description` goes into the event as given, so callers first turn the process name into the
// display name with HostName.
void APICommandManager::PostStreamRequestEvent(
    int32_t eventType, int32_t hostPid, const std::string& description)
{
    auto event = std::make_unique<StreamRequestEvent>();
    event->SetEventType(eventType);
    event->SetHostPid(hostPid);
    event->SetHostDescription(description);
    PostEvent(std::move(event));
}

// `listed` runs with streamRequestMutex held, so it should only read the request and not wait on a
// host. Entries come out in the order of creation, as requests are appended and erasing keeps the
// order.
void APICommandManager::ListStreamRequests(
    APIResponse& response, const std::function<bool(StreamRequest&)>& listed)
{
    ScopedLock lock(streamRequestMutex);
    for (const auto& request : streamRequests) {
        if (!listed(*request))
            continue;
        APIStreamRequest* entry = response.add_stream_requests();
        entry->set_host_pid(request->GetId());
        entry->set_host_description(request->GetHostDescription());
    }
}

void APICommandManager::GetAllStreamRequests(APICommand&, APIResponse& response)
{
    ListStreamRequests(response, [](StreamRequest&) { return true; });
    Logger::Log("GetAllStreamRequests: stream requests retrieved", kLogInfo);
    response.set_response_code(APIResponse::SUCCESS);
}

// Available means without a scene. This test and the one in GetActiveStreamRequests are opposites,
// so a request that gains or loses its scene changes from one list to the other.
void APICommandManager::GetAvailableStreamRequests(APICommand&, APIResponse& response)
{
    ListStreamRequests(response, [](StreamRequest& request) { return request.GetScene() == nullptr; });
    Logger::Log("GetAvailableStreamRequests: stream requests retrieved", kLogInfo);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::GetActiveStreamRequests(APICommand&, APIResponse& response)
{
    ListStreamRequests(response, [](StreamRequest& request) { return request.GetScene() != nullptr; });
    Logger::Log("GetActiveStreamRequests: stream requests retrieved", kLogInfo);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::CreateStreamRequest(APICommand& command, APIResponse& response)
{
    if (!ValidateStreamRequest(&command, false)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    const int32_t pid = command.stream_requests(0).host_pid();
    const std::string description = HostName(command.stream_requests(0).host_description());
    auto request = std::make_unique<StreamRequest>(streamRequestClock);
    request->SetId(pid);
    request->SetHostDescription(description);
    // Taken before the move below, which leaves `request` empty. The object stays at the same
    // address once the list owns it.
    StreamRequest* created = request.get();
    // `refused` frees the rejected request at the end of this block, and `created` must not be
    // used there. A repeated pid or a 33rd request ends here.
    if (std::unique_ptr<StreamRequest> refused = AddStreamRequest(std::move(request))) {
        Logger::Log("CreateStreamRequest: unable to create stream request", kLogError);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    if (GlobalSettings::IsHeadlessMode()) {
        // The camera stream is not tried when the default scene could not be prepared. The new
        // request is already in the list, so a failure has to take it out again.
        if (!PrepareHeadlessDefaultScene() || !StartHeadlessCameraStream(false)) {
            // Hosts already served from scene 0 keep it; only the last one
            // takes everything down with it.
            if (StreamRequestsNow().size() > 1)
                DestroyStreamRequest(pid, false);
            else
                StopAll(true, true);
            Logger::Log("CreateStreamRequest: unable to start headless mode streaming", kLogError);
            response.set_response_code(APIResponse::ERROR);
            return;
        }
        Logger::Log("CreateStreamRequest: starting headless mode streaming", kLogInfo);
    } else {
        // A missing default scene is no error: the request then stays in the list without a scene,
        // and SetStreamRequestScene can give it one later.
        if (IStreamedScene* scene = GetStreamScene(0))
            created->SetScene(scene);
        PostStreamRequestEvent(StreamRequestEvent::kCreated, pid, description);
    }
    response.set_response_code(APIResponse::SUCCESS);
    Streamer::FillActivationScene(response.add_scenes(), 0);
}

void APICommandManager::HandleDestroyStreamRequest(APICommand& command, APIResponse& response)
{
    if (!ValidateStreamRequest(&command, true)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    const APIStreamRequest& sent = command.stream_requests(0);
    // Reports nothing back, so a pid that is not held is answered with SUCCESS as well.
    DestroyStreamRequest(sent.host_pid(), false);
    // The event takes its pid and name from the command, because the request that held them has
    // just been freed.
    if (!GlobalSettings::IsHeadlessMode())
        PostStreamRequestEvent(
            StreamRequestEvent::kDestroyed, sent.host_pid(), HostName(sent.host_description()));
    else if (StreamRequestsNow().empty())
        StopAll(true, true); // the last host has gone
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::DestroyAllStreamRequests(APICommand&, APIResponse& response)
{
    DestroyStreamRequest(0, true);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::SetStreamRequestScene(APICommand& command, APIResponse& response)
{
    if (!ValidateStreamRequest(&command, true) || !ValidateScene(&command)) {
        response.set_response_code(APIResponse::ERROR_INVALID_COMMAND);
        return;
    }
    StreamRequest* request = GetStreamRequest(command.stream_requests(0).host_pid());
    if (!FoundOrWarned(request, "SetStreamRequestScene", response))
        return;
    const int32_t sceneId = command.scenes(0).id();
    // Asking for the scene the host already has succeeds without a second SetScene call. The null
    // test must come first, as a request may have no scene.
    if (request->GetScene() != nullptr && request->GetScene()->GetSceneId() == sceneId) {
        Logger::Log("SetStreamRequestScene: app already assigned to this scene", kLogInfo);
        response.set_response_code(APIResponse::SUCCESS);
        return;
    }
    IStreamedScene* scene = GetStreamScene(sceneId);
    if (scene == nullptr) {
        Logger::Log("SetStreamRequestScene: unable to find scene", kLogWarning);
        response.set_response_code(APIResponse::ERROR);
        return;
    }
    request->SetScene(scene);
    response.set_response_code(APIResponse::SUCCESS);
}

// The common path of the commands that act on one held host: validate, find, act, answer. `act`
// returns nothing, so once the request is found the answer is SUCCESS whatever came of the action.
// `logLookup` only decides whether a hit is logged.
void APICommandManager::ActOnStreamRequest(APICommand& command, APIResponse& response, const char* handler,
    bool logLookup, const std::function<void(StreamRequest&)>& act)
{
    if (!PidValid(command, response))
        return;
    const int32_t pid = command.stream_requests(0).host_pid();
    StreamRequest* request = logLookup ? GetStreamRequest(pid) : FindStreamRequest(pid);
    if (!FoundOrWarned(request, handler, response))
        return;
    act(*request);
    response.set_response_code(APIResponse::SUCCESS);
}

void APICommandManager::UnsetStreamRequestScene(APICommand& command, APIResponse& response)
{
    ActOnStreamRequest(command, response, "UnsetStreamRequestScene", true,
        [](StreamRequest& request) { request.SetScene(nullptr); });
}

void APICommandManager::StartStreamRequestStream(APICommand& command, APIResponse& response)
{
    ActOnStreamRequest(command, response, "StartStreamRequestStream", false, [this](StreamRequest& request) {
        // Only a start that returns true is counted. DestroyStreamRequest reports the end for a
        // request still streaming when it is removed.
        if (request.StartStream())
            dataCollector.StreamStarted();
    });
}

void APICommandManager::StartStreamRequestPreview(APICommand& command, APIResponse& response)
{
    ActOnStreamRequest(command, response, "StartStreamRequestPreview", false,
        [](StreamRequest& request) { request.StartPreview(); });
}

// Ends the preview alone and keeps the request in the list, whereas the command to stop the stream
// destroys it.
void APICommandManager::StopStreamRequestPreview(APICommand& command, APIResponse& response)
{
    ActOnStreamRequest(command, response, "StopStreamRequestPreview", false,
        [](StreamRequest& request) { request.StopPreview(); });
}

void APICommandManager::StreamRequestMute(APICommand& command, APIResponse& response)
{
    ActOnStreamRequest(
        command, response, "StreamRequestMute", true, [](StreamRequest& request) { request.Mute(); });
}

void APICommandManager::StreamRequestUnmute(APICommand& command, APIResponse& response)
{
    ActOnStreamRequest(
        command, response, "StreamRequestUnmute", true, [](StreamRequest& request) { request.Unmute(); });
}

void APICommandManager::AddStreamRequestCommands(HandlerTable& table)
{
    using M = APICommandManager;
    table.insert({
        {APICommand::STREAM_REQUEST_GET_ALL_LIST, &M::GetAllStreamRequests},
        {APICommand::STREAM_REQUEST_GET_AVAILABLE_LIST, &M::GetAvailableStreamRequests},
        {APICommand::STREAM_REQUEST_GET_ACTIVE_LIST, &M::GetActiveStreamRequests},
        {APICommand::STREAM_REQUEST_CREATE, &M::CreateStreamRequest},
        {APICommand::STREAM_REQUEST_DESTROY, &M::HandleDestroyStreamRequest},
        {APICommand::STREAM_REQUEST_DESTROY_ALL, &M::DestroyAllStreamRequests},
        {APICommand::STREAM_REQUEST_SET_SCENE, &M::SetStreamRequestScene},
        {APICommand::STREAM_REQUEST_UNSET_SCENE, &M::UnsetStreamRequestScene},
        {APICommand::STREAM_REQUEST_START_STREAM, &M::StartStreamRequestStream},
        // Stopping a host's stream destroys its request.
        {APICommand::STREAM_REQUEST_STOP_STREAM, &M::HandleDestroyStreamRequest},
        {APICommand::STREAM_REQUEST_START_PREVIEW, &M::StartStreamRequestPreview},
        {APICommand::STREAM_REQUEST_STOP_PREVIEW, &M::StopStreamRequestPreview},
        {APICommand::STREAM_REQUEST_MUTE, &M::StreamRequestMute},
        {APICommand::STREAM_REQUEST_UNMUTE, &M::StreamRequestUnmute},
    });
}
