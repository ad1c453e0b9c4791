/*
 * Serves one peer port from a thread of its own, while the owner's threads send notices to the
 * same port. The thread announces the scene until the peer has taken it or, for the camera
 * preview, sends a frame about once a second. Two locks split the work: `mutex` covers the state
 * and is given up before a message goes out, and the send turn keeps one exchange from mixing with
 * another. A failed activation or frame is tried again by the passes, a failed notice is not. Set
 * the kind, then the id, before Start.
 */
#include "scene/Streamer.h"

#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/MessagePort.h"
#include "core/PortNames.h"
#include "protobuf/MessageBytes.h"
#include "scene/RawFrameMessage.h"

#include <charconv>
#include <exception>
#include <optional>

using qvxapi::APICommand;

namespace {

// One value for all streamers, atomic because their threads read it while it may be set. It is
// read once per message, so a change counts from the next message on.
std::atomic<int64_t> noticeLimitMs{Streamer::kDefaultNoticeLimit.count()};

const char* PortKindOf(StreamerKind kind)
{
    switch (kind) {
    case StreamerKind::App:
        return PortKind::kApp;
    case StreamerKind::AppPreview:
        return PortKind::kAppPreview;
    case StreamerKind::ScenePreview:
        return PortKind::kScenePreview;
    case StreamerKind::CameraPreview:
        return PortKind::kCameraPreview;
    }
    // Reached only by a number cast to the enum that matches no kind; it is treated as App.
    return PortKind::kApp;
}

// The whole text must be a number that fits: "17" gives 17, while "", "17a" and "2147483648" all
// give 0.
int32_t DecimalOrZero(const std::string& text)
{
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

} // namespace

Streamer::Streamer(PassClock passClock)
    : clock(std::move(passClock))
{
    Logger::Log("streamer instantiated", kLogDebug);
}

Streamer::~Streamer()
{
    // Joins the thread before the members it uses go; a std::thread destroyed while joinable would
    // also end the process.
    Stop();
    Logger::Log("streamer " + id + " destroyed", kLogDebug);
}

void Streamer::SetNoticeLimit(std::chrono::milliseconds limit)
{
    noticeLimitMs = limit.count();
}

std::chrono::milliseconds Streamer::NoticeLimit()
{
    return std::chrono::milliseconds(noticeLimitMs.load());
}

void Streamer::FillActivationScene(qvxapi::APIScene* scene, int32_t sceneId)
{
    scene->set_id(sceneId);
    // Every transition setting other than 1 is sent as DIRECT, and the length is sent in both
    // cases.
    scene->set_transition_type(
        GlobalSettings::GetTransition() == 1 ? qvxapi::APIScene::CROSS_FADE : qvxapi::APIScene::DIRECT);
    scene->set_transition_length(GlobalSettings::GetTransitionLength());
}

// Does not rebuild the port name, and a running thread keeps its kind of loop, because RunPasses
// reads the kind once at its start.
void Streamer::SetKind(StreamerKind newKind)
{
    ScopedLock lock(mutex);
    kind = newKind;
}

StreamerKind Streamer::GetKind() const
{
    ScopedLock lock(mutex);
    return kind;
}

void Streamer::SetId(const std::string& newId)
{
    std::string name;
    {
        ScopedLock lock(mutex);
        id = newId;
        portName = PortName(PortKindOf(kind), id);
        name = portName;
    }
    Logger::Log("SetId: setting message port name to " + name, kLogInfo);
}

std::string Streamer::GetPortName() const
{
    ScopedLock lock(mutex);
    return portName;
}

// Passes use the source only under `mutex`, so this waits for such a use to end. With a null
// source they send nothing; `peerHasScene` stays, so a later Deactivate still tells the peer.
void Streamer::SetSource(IFrameSource* newSource, ISceneStatus* status)
{
    ScopedLock lock(mutex);
    source = newSource;
    sceneStatus = status;
    lastIndex = 0; // a write count of the previous source means nothing here
    // In the same step as the change: a pass between the two would announce
    // the new source, then see the flag cleared and announce it again.
    activated = false;
    ++generation;
}

IFrameSource* Streamer::GetSource() const
{
    ScopedLock lock(mutex);
    return source;
}

void Streamer::SetActivated(bool value)
{
    ScopedLock lock(mutex);
    activated = value;
    // Without this an activation already in flight would set the flag again on its return, and the
    // wish to announce again would be lost.
    if (!value)
        ++generation;
}

bool Streamer::IsActivated() const
{
    ScopedLock lock(mutex);
    return activated;
}

bool Streamer::Start()
{
    ScopedLock life(lifeMutex);
    if (running)
        return false;
    if (thread.joinable())
        thread.join(); // a run that ended on an error
    {
        // A new run announces its scene anew, whatever the last run left in the flag.
        ScopedLock lock(mutex);
        if (kind != StreamerKind::CameraPreview) {
            activated = false;
            ++generation;
        }
    }
    // Set before the thread exists: its loop runs only while this is true, so a thread that came
    // first could end at once.
    running = true;
    thread = std::thread(&Streamer::Run, this);
    return true;
}

bool Streamer::Stop()
{
    ScopedLock life(lifeMutex);
    bool wasRunning = false;
    {
        // Under the wake lock, so a pass about to sleep cannot miss the stop.
        ScopedLock lock(wakeMutex);
        wasRunning = running.exchange(false);
    }
    wake.NotifyAll();
    // A pass in a send waits at most the notice limit.
    if (thread.joinable())
        thread.join();
    // After the join, since a last pass could still add seconds.
    if (wasRunning)
        ResetCounters();
    // Also after the join, so that no pass can activate the peer again behind the deactivation.
    Deactivate();
    return wasRunning;
}

void Streamer::Deactivate()
{
    if (GetKind() == StreamerKind::CameraPreview)
        return;
    const Clock::time_point deadline = Clock::now() + NoticeLimit();
    // The turn comes before the look at `peerHasScene`: an activation in flight sets that flag
    // while it still holds the turn, and would be missed otherwise.
    SendLock send(*this, deadline);
    {
        ScopedLock lock(mutex);
        if (!peerHasScene)
            return;
        // Forgotten also when the notice does not arrive.
        peerHasScene = false;
        activated = false;
    }
    APICommand command;
    command.set_command_type(APICommand::STREAM_REQUEST_DEACTIVATING);
    if (send.owns_lock())
        DeliverLocked(SerializeMessage(command), deadline);
}

void Streamer::NotifyShuttingDown()
{
    if (GetKind() == StreamerKind::App)
        SendNotice(APICommand::STREAM_REQUEST_NOTIFY_SHUTTING_DOWN);
}

void Streamer::Mute()
{
    SendNotice(APICommand::STREAM_REQUEST_MUTE);
}

void Streamer::Unmute()
{
    SendNotice(APICommand::STREAM_REQUEST_UNMUTE);
}

// The result is dropped: a notice that does not arrive in time is not sent again.
void Streamer::SendNotice(APICommand::CommandType type)
{
    APICommand command;
    command.set_command_type(type);
    SendCommand(command);
}

bool Streamer::SendCommand(const APICommand& command)
{
    // One deadline covers the wait for the turn and the exchange: with a limit of 2000 ms, 500 ms
    // of waiting leave 1500 ms to send.
    const Clock::time_point deadline = Clock::now() + NoticeLimit();
    SendLock send(*this, deadline);
    return send.owns_lock() && DeliverLocked(SerializeMessage(command), deadline);
}

Streamer::SendLock::SendLock(Streamer& streamer, Clock::time_point deadline)
    : owner(streamer)
{
    UniqueLock lock(owner.sendTurnMutex);
    // The turn is the flag `sending`, not the mutex, which is held only to look at it or change
    // it. That lets the wait for a turn end at a deadline.
    owned = owner.sendTurnFree.WaitUntil(
        lock, deadline, [this]() REQUIRES(owner.sendTurnMutex) { return !owner.sending; });
    if (owned)
        owner.sending = true;
}

Streamer::SendLock::~SendLock()
{
    // Without the turn there is nothing to give back; clearing the flag here would end another
    // sender's turn.
    if (!owned)
        return;
    {
        ScopedLock lock(owner.sendTurnMutex);
        owner.sending = false;
    }
    owner.sendTurnFree.NotifyOne();
}

bool Streamer::DeliverLocked(std::vector<uint8_t> bytes, Clock::time_point deadline)
{
    const std::string name = GetPortName();
    // Rounds down to whole milliseconds, so a rest of 0.9 ms counts as none and nothing is sent.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (name.empty() || bytes.empty() || left.count() <= 0)
        return false;
    MessagePort port;
    port.SetRemoteName(name);
    std::optional<std::vector<uint8_t>> reply;
    // A peer that got the message whole has it, though its answer came too
    // late: sent again, it would see it twice.
    bool sentWhole = false;
    const PortStatus status = port.SendWithin(bytes.data(), bytes.size(), &reply, left, &sentWhole);
    return status == PortStatus::Ok || sentWhole;
}

void Streamer::Run()
{
    // An exception that left the thread's function would end the process. With `running` cleared,
    // a later Start joins this thread and begins a new one.
    try {
        RunPasses();
    } catch (const std::exception& error) {
        Logger::Log(std::string("Streamer::Run: ") + error.what(), kLogError);
        running = false;
    } catch (...) {
        Logger::Log("Streamer::Run: unexpected error", kLogError);
        running = false;
    }
}

void Streamer::RunPasses()
{
    const StreamerKind passKind = GetKind();
    const bool frames = passKind == StreamerKind::CameraPreview;
    const Clock::duration passLength = frames ? Clock::duration(kFramePass) : Clock::duration(kActivatePass);
    // One running clock: every pass counts from where the last count ended, so
    // no time between passes is lost and the sub-second rest carries over.
    Clock::time_point counted = Now();
    // Example: passes of 100.3 ms leave 902.7 ms here after nine; the tenth makes 1003 ms, which
    // counts one second and keeps 3 ms.
    std::chrono::microseconds carry{0};
    while (running) {
        const Clock::time_point passStart = Now();
        if (frames) {
            while (running && !SendFrame())
                SleepUntil(Now() + kFrameRetry);
        } else {
            Activate();
        }
        if (!running)
            break;
        // Measured from the start of the pass: a frame that went out after 300 ms leaves 700 ms to
        // sleep, and a pass that overran does not sleep.
        SleepUntil(passStart + passLength);
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Now() - counted);
        counted += elapsed;
        carry += elapsed;
        const auto seconds = static_cast<int32_t>(carry / std::chrono::seconds(1));
        carry %= std::chrono::seconds(1);
        if (passKind == StreamerKind::App && seconds > 0)
            CountSeconds(seconds);
    }
}

void Streamer::CountSeconds(int32_t seconds)
{
    StatusScreen status = StatusScreen::None;
    bool wifi = false;
    bool attached = false;
    {
        // The status is asked under `mutex`, so SetSource cannot return, and its caller delete the
        // object, in the middle of it.
        ScopedLock lock(mutex);
        if (source != nullptr && sceneStatus != nullptr) {
            attached = true;
            status = sceneStatus->GetStatusScreen();
            wifi = sceneStatus->HasWifiCamera();
        }
    }
    if (attached && status == StatusScreen::Busy)
        busyDuration += seconds;
    if (attached && status == StatusScreen::NoDevice)
        noDeviceDuration += seconds;
    if (wifi)
        wifiDuration += seconds;
    // Counts without a source too, unlike the other three.
    streamDuration += seconds;
}

void Streamer::ResetCounters()
{
    streamDuration = 0;
    busyDuration = 0;
    noDeviceDuration = 0;
    wifiDuration = 0;
}

void Streamer::Activate()
{
    if (GetKind() == StreamerKind::CameraPreview || IsActivated())
        return;
    const Clock::time_point deadline = Clock::now() + NoticeLimit();
    SendLock send(*this, deadline);
    if (!send.owns_lock())
        return;
    std::string sceneId;
    uint64_t announced = 0;
    {
        // Looked at again after the wait for the turn, in which the scene may have changed or
        // gone.
        ScopedLock lock(mutex);
        if (source == nullptr || activated)
            return;
        sceneId = source->GetId();
        announced = generation;
    }
    APICommand command;
    command.set_command_type(APICommand::STREAM_REQUEST_ACTIVATED);
    FillActivationScene(command.add_scenes(), DecimalOrZero(sceneId));
    if (!DeliverLocked(SerializeMessage(command), deadline))
        return;
    // The peer has a scene now even if it is an outdated one, so it must hear of a deactivation.
    // Example: announced at generation 4, changed to 5 during the send, `activated` stays false.
    ScopedLock lock(mutex);
    peerHasScene = true;
    // A scene changed meanwhile is announced at the next pass.
    if (announced == generation)
        activated = true;
}

bool Streamer::SendFrame()
{
    std::vector<uint8_t> message;
    {
        // The frame is on loan from the source, so the message is built from it before `mutex` is
        // released; the send then needs neither.
        ScopedLock lock(mutex);
        if (kind != StreamerKind::CameraPreview || source == nullptr)
            return false;
        // Given back before the send, when the loan goes.
        const FrameLoan frame = source->AcquireFrame(&lastIndex, true);
        if (!frame)
            return false;
        message = RawFrameMessage::Build(*frame);
    }
    const Clock::time_point deadline = Clock::now() + NoticeLimit();
    SendLock send(*this, deadline);
    if (!send.owns_lock() || !DeliverLocked(std::move(message), deadline)) {
        Logger::Log("SendFrame: unable to send a frame", kLogWarning);
        return false;
    }
    return true;
}

Streamer::Clock::time_point Streamer::Now() const
{
    // A given clock paces the passes only; the deadlines of messages use the steady clock in every
    // case.
    return clock.now ? clock.now() : Clock::now();
}

void Streamer::SleepUntil(Clock::time_point deadline)
{
    if (clock.sleepUntil) {
        clock.sleepUntil(deadline, running);
        return;
    }
    UniqueLock lock(wakeMutex);
    // The condition keeps a spurious wake-up from ending the sleep early, and ends it at once when
    // the stop came before the wait.
    wake.WaitUntil(lock, deadline, [this] { return !running; });
}
