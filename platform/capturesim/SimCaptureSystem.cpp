/*
 * Keeps the whole state of the simulated capture layer and serves the CaptureLayer functions, the
 * sessions with their delivery threads, and the controls. One mutex guards devices, sessions,
 * access, faults and journal; lifeMutex, taken before it, guards the control port. EnsureStarted
 * loads the scenario at the first use that needs it. Stopping a session, plugging, and changing
 * frames, holds or the clock signal `changed`, and the delivery threads then look at the state
 * afresh. Sessions refer to devices by instance number, so they may outlive them.
 */
#include "platform/capturesim/SimCaptureSystem.h"

#include "platform/RunLoop.h"
#include "platform/capturesim/SimCaptureClient.h"
#include "platform/capturesim/SimCaptureControl.h"
#include "platform/capturesim/SimCaptureScenario.h"
#include "platform/capturesim/SimCaptureSession.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace capturesim {
namespace {

// A plain cast, so the two enums must keep the same numeric values.
CaptureAuthorization ToPlatform(Authorization state)
{
    return static_cast<CaptureAuthorization>(state);
}

AccessState Authorised()
{
    AccessState state;
    state.set_state(AUTHORIZED);
    return state;
}

std::string NoDevice(const std::string& uniqueId)
{
    return "no device with unique id \"" + uniqueId + "\" is plugged in";
}

// With a clock of its own a test moves time at will, so waits are short polls.
constexpr auto kInjectedClockPoll = std::chrono::milliseconds(1);

} // namespace

SimCaptureSystem& SimCaptureSystem::Instance()
{
    static SimCaptureSystem system;
    return system;
}

// Closes the control port while the members that its requests use still exist.
SimCaptureSystem::~SimCaptureSystem()
{
    StopObservingDevices();
}

// The layer.

CaptureAuthorization SimCaptureSystem::AuthorizationStatus()
{
    ScopedLock lock(mutex);
    EnsureStarted();
    journal.Add({"AuthorizationStatus", "", 0, access.state(), true});
    return ToPlatform(access.state());
}

void SimCaptureSystem::RequestAccess()
{
    ScopedLock lock(mutex);
    EnsureStarted();
    ++accessRequests;
    const uint32_t grantAt = access.grant_after_requests();
    // The count moves only while a grant is pending. With grant_after_requests 2 the first request
    // makes it 1 and changes nothing, the second makes it 2 and grants. Authorised() has no grant
    // count, so later requests skip this step.
    if (grantAt > 0 && ++requestsSinceAccessSet >= grantAt)
        access = Authorised();
    // Written after the grant, so the entry shows the state that this request led to.
    journal.Add({"RequestAccess", "", 0, access.state(), true});
}

std::vector<CaptureDeviceEntry> SimCaptureSystem::Devices()
{
    ScopedLock lock(mutex);
    EnsureStarted();
    std::vector<CaptureDeviceEntry> entries;
    for (const auto& device : devices)
        entries.push_back({device->UniqueId(), device->Name()});
    journal.Add({"Devices", "", 0, static_cast<int64_t>(entries.size()), true});
    return entries;
}

// The entry made here is what the session's later calls find by number; the session object itself
// holds only that number, its thread and its sink.
std::unique_ptr<CaptureSession> SimCaptureSystem::CreateSession(const std::string& uniqueId)
{
    ScopedLock lock(mutex);
    EnsureStarted();
    SimVideoDevice* device = FindDevice(uniqueId);
    // Match uses up a rule, so it is asked only when the device exists; a call that fails for want
    // of a device leaves the rules as they were. SetPreset and AttachInput keep the same order.
    if (device == nullptr || faults.Match("CreateSession", uniqueId)) {
        journal.Add({"CreateSession", uniqueId, 0, 0, false});
        return nullptr;
    }
    const uint64_t number = nextSession++;
    SessionEntry& entry = sessions[number];
    // The instance ties the session to this very plugging-in of the device, while the id is kept
    // for the journal, for fault rules and for holds.
    entry.deviceInstance = device->Instance();
    entry.device = uniqueId;
    journal.Add({"CreateSession", uniqueId, number, 0, true});
    return std::make_unique<SimCaptureSession>(*this, number);
}

void SimCaptureSystem::ObserveDevices(std::function<void()> connected, std::function<void()> disconnected)
{
    ScopedLock life(lifeMutex);
    {
        ScopedLock lock(mutex);
        EnsureStarted();
        onConnected = std::move(connected);
        onDisconnected = std::move(disconnected);
    }
    // Made outside `mutex`, because requests are answered through SimCaptureControl, which takes
    // that mutex. A second ObserveDevices keeps the port that is already open.
    if (!controlPort)
        controlPort = std::make_unique<sim::SimControlServer>(
            SimCaptureClient::PortName(), &SimCaptureControl::Answer);
}

// The port is closed after `mutex` is released, so a request still being answered can take that
// mutex and finish.
void SimCaptureSystem::StopObservingDevices()
{
    ScopedLock life(lifeMutex);
    {
        ScopedLock lock(mutex);
        onConnected = nullptr;
        onDisconnected = nullptr;
    }
    controlPort.reset();
}

// Sessions.

bool SimCaptureSystem::SetPreset(uint64_t session)
{
    ScopedLock lock(mutex);
    SessionEntry* entry = FindSession(session);
    SimVideoDevice* device = entry ? DeviceOf(*entry) : nullptr;
    const bool ok = device != nullptr && device->TakesPreset() && !faults.Match("SetPreset", entry->device);
    journal.Add({"SetPreset", entry ? entry->device : "", session, 0, ok});
    return ok;
}

bool SimCaptureSystem::AttachInput(uint64_t session)
{
    ScopedLock lock(mutex);
    SessionEntry* entry = FindSession(session);
    SimVideoDevice* device = entry ? DeviceOf(*entry) : nullptr;
    const bool ok
        = device != nullptr && !device->AttachFails() && !faults.Match("AttachInput", entry->device);
    // Until this is set WaitForFrame treats the session as having no live device and gives it no
    // frames.
    if (ok)
        entry->attached = true;
    journal.Add({"AttachInput", entry ? entry->device : "", session, 0, ok});
    return ok;
}

void SimCaptureSystem::NoteSink(uint64_t session, bool set)
{
    ScopedLock lock(mutex);
    const SessionEntry* entry = FindSession(session);
    journal.Add({"SetFrameSink", entry ? entry->device : "", session, set ? 1 : 0, true});
}

// Starting a session that already runs is journalled but leaves its pacing alone.
void SimCaptureSystem::StartRunning(uint64_t session)
{
    ScopedLock lock(mutex);
    SessionEntry* entry = FindSession(session);
    if (entry == nullptr)
        return;
    journal.Add({"StartRunning", entry->device, session, 0, true});
    if (entry->pacer.Running())
        return;
    const SimVideoDevice* device = DeviceOf(*entry);
    entry->stopping = false;
    const int64_t now = clock.NowUs();
    // A device unplugged by now gives rate 0. Rate and start are given the same `now`, so both
    // count from one moment.
    entry->pacer.SetRate(device ? device->Rate() : 0, now);
    entry->pacer.Start(now);
}

void SimCaptureSystem::StopRunning(uint64_t session)
{
    ScopedLock lock(mutex);
    SessionEntry* entry = FindSession(session);
    if (entry == nullptr)
        return;
    journal.Add({"StopRunning", entry->device, session, 0, true});
    // Ends the delivery loop at its next look. The signal below is needed because the thread may
    // be asleep with no due time, and the session then waits to join it.
    entry->stopping = true;
    entry->pacer.Stop();
    changed.NotifyAll();
}

void SimCaptureSystem::EndSession(uint64_t session)
{
    ScopedLock lock(mutex);
    const auto found = sessions.find(session);
    if (found == sessions.end())
        return;
    journal.Add({"EndSession", found->second.device, session, 0, true});
    sessions.erase(found);
}

// Blocks the delivery thread until a frame is due, or returns nothing when the session is stopping
// or gone. Session and device are looked up again in each round, since waiting releases the mutex
// and either may have changed meanwhile.
std::optional<SimCaptureSystem::PendingFrame> SimCaptureSystem::WaitForFrame(uint64_t session)
{
    UniqueLock lock(mutex);
    for (;;) {
        SessionEntry* entry = FindSession(session);
        if (entry == nullptr || entry->stopping)
            return std::nullopt;
        // An unplugged device's session keeps running without frames.
        SimVideoDevice* device = DeviceOf(*entry);
        const bool live = device != nullptr && entry->attached;
        const int64_t now = clock.NowUs();
        if (live && entry->pacer.TakeNext(now)) {
            // Size and row length are copied out because the thread renders without the mutex,
            // when the device may already be unplugged.
            return PendingFrame{device->MakeFrame(), static_cast<int>(device->Width()),
                static_cast<int>(device->Height()), static_cast<int>(device->BytesPerRow())};
        }
        // On the real clock, a frame due at 1,033,333 seen at 1,000,000 gives a wait of at most
        // 33,333 microseconds, and a signal ends it sooner. With no due time the thread sleeps
        // until `changed` is signalled.
        const auto due = live ? entry->pacer.NextDueUs() : std::nullopt;
        if (clock.Injected())
            changed.WaitFor(lock, kInjectedClockPoll);
        else if (due)
            changed.WaitFor(lock, std::chrono::microseconds(*due - now));
        else
            changed.Wait(lock);
    }
}

// Runs on the delivery thread with the session's sinkMutex held, so a new sink waits as well. Each
// waiting session counts as one: two held sessions of one device make 2.
void SimCaptureSystem::WaitWhileHeld(uint64_t session)
{
    UniqueLock lock(mutex);
    const SessionEntry* entry = FindSession(session);
    if (entry == nullptr || !heldDevices.contains(entry->device))
        return;
    // Copied, because the wait releases the mutex and nothing read through `entry` should be
    // relied on after that.
    const std::string device = entry->device;
    ++heldDeliveries[device];
    changed.NotifyAll();
    changed.Wait(lock, [&]() REQUIRES(mutex) { return !heldDevices.contains(device); });
    --heldDeliveries[device];
}

// A frame that found no sink is still journalled, as not ok, but does not count as delivered by
// the device.
void SimCaptureSystem::NoteDelivery(uint64_t session, uint64_t frameNumber, bool delivered)
{
    ScopedLock lock(mutex);
    SessionEntry* entry = FindSession(session);
    if (entry == nullptr)
        return;
    if (SimVideoDevice* device = DeviceOf(*entry); device && delivered)
        device->NoteDelivered();
    journal.Add({"Deliver", entry->device, session, static_cast<int64_t>(frameNumber), delivered});
    changed.NotifyAll();
}

int64_t SimCaptureSystem::NowUs()
{
    ScopedLock lock(mutex);
    return clock.NowUs();
}

// Controls.

bool SimCaptureSystem::Plug(const Device& wanted, std::string* uniqueId, std::string* error)
{
    {
        ScopedLock lock(mutex);
        EnsureStarted();
        if (!PlugLocked(wanted, uniqueId, error))
            return false;
    }
    // Posted once the lock is released, since Notify takes the same mutex. A refused plug posts
    // nothing.
    PostNotice(true);
    return true;
}

bool SimCaptureSystem::Unplug(const std::string& uniqueId, std::string* error)
{
    {
        ScopedLock lock(mutex);
        EnsureStarted();
        const auto found = std::find_if(devices.begin(), devices.end(),
            [&](const auto& device) { return device->UniqueId() == uniqueId; });
        if (found == devices.end()) {
            *error = NoDevice(uniqueId);
            return false;
        }
        // Sessions of the device stay in the table and keep running; DeviceOf no longer finds
        // their instance. A hold on its id stays too.
        devices.erase(found);
        changed.NotifyAll();
    }
    PostNotice(false);
    return true;
}

void SimCaptureSystem::SetAccess(const AccessState& state)
{
    ScopedLock lock(mutex);
    EnsureStarted();
    // Replaces the whole setting, grant count included, and the requests towards a grant start
    // again from 0.
    access = state;
    requestsSinceAccessSet = 0;
}

bool SimCaptureSystem::SetFrames(const FrameSettings& settings, std::string* error)
{
    ScopedLock lock(mutex);
    EnsureStarted();
    SimVideoDevice* device = FindDevice(settings.device());
    if (device == nullptr) {
        *error = NoDevice(settings.device());
        return false;
    }
    if (!device->Apply(settings, error))
        return false;
    // Each session paces itself, so a new rate must reach all sessions of this device. The signal
    // after the loop makes their threads work out the due time again instead of sleeping out the
    // old one.
    for (auto& [number, entry] : sessions) {
        if (entry.deviceInstance == device->Instance())
            entry.pacer.SetRate(device->Rate(), clock.NowUs());
    }
    changed.NotifyAll();
    return true;
}

bool SimCaptureSystem::StepFrames(const capturesim::StepFrames& request, std::string* error)
{
    ScopedLock lock(mutex);
    EnsureStarted();
    const SimVideoDevice* device = FindDevice(request.device());
    if (device == nullptr) {
        *error = NoDevice(request.device());
        return false;
    }
    bool stepped = false;
    for (auto& [number, entry] : sessions) {
        // Step stands before the || so that it runs for every session; the other way round, the
        // first success would keep the remaining sessions from being stepped.
        if (entry.deviceInstance == device->Instance())
            stepped = entry.pacer.Step(request.count()) || stepped;
    }
    if (!stepped) {
        *error = "device \"" + request.device() + "\" has no running session";
        return false;
    }
    changed.NotifyAll();
    return true;
}

bool SimCaptureSystem::HoldDeliveries(const capturesim::HoldDeliveries& request, std::string* error)
{
    ScopedLock lock(mutex);
    EnsureStarted();
    if (!request.hold()) {
        // Also for a device unplugged since: its held deliveries go on.
        heldDevices.erase(request.device());
        changed.NotifyAll();
        return true;
    }
    if (FindDevice(request.device()) == nullptr) {
        *error = NoDevice(request.device());
        return false;
    }
    // Holds go by unique id, so one set now also applies when the device is unplugged and plugged
    // in again under that id.
    heldDevices.insert(request.device());
    return true;
}

bool SimCaptureSystem::Fail(const FailRule& rule, std::string* error)
{
    ScopedLock lock(mutex);
    EnsureStarted();
    return faults.Add(rule, error);
}

void SimCaptureSystem::ClearFailures()
{
    ScopedLock lock(mutex);
    faults.Clear();
}

std::vector<JournalEntry> SimCaptureSystem::ReadJournal(const JournalQuery& query)
{
    ScopedLock lock(mutex);
    // An empty text in the query matches everything; when both are given, an entry must match
    // both.
    const auto found = journal.Read([&](const CallEntry& entry) {
        return (query.call().empty() || entry.call == query.call())
            && (query.device().empty() || entry.device == query.device());
    });
    // Clearing comes after the read and ignores the filter: a query for "Deliver" with clear
    // returns the deliveries and drops all other entries as well. Read and clear share one lock,
    // so no entry is lost between them.
    if (query.clear())
        journal.Clear();
    std::vector<JournalEntry> entries;
    for (const auto& [sequence, entry] : found)
        entries.push_back(ToMessage(sequence, entry));
    return entries;
}

JournalEntry SimCaptureSystem::ToMessage(uint64_t sequence, const CallEntry& entry)
{
    JournalEntry message;
    message.set_sequence(sequence);
    message.set_call(entry.call);
    message.set_device(entry.device);
    message.set_session(entry.session);
    message.set_value(entry.value);
    message.set_ok(entry.ok);
    return message;
}

std::vector<DeviceState> SimCaptureSystem::DeviceStates()
{
    ScopedLock lock(mutex);
    EnsureStarted();
    std::vector<DeviceState> states;
    for (const auto& device : devices) {
        DeviceState state = device->State();
        for (const auto& [number, entry] : sessions) {
            // Counted by instance, so a device plugged in again under its old id does not show the
            // sessions of its former life. Holds and held deliveries below go by id.
            if (entry.deviceInstance != device->Instance())
                continue;
            state.set_sessions(state.sessions() + 1);
            if (entry.pacer.Running())
                state.set_running_sessions(state.running_sessions() + 1);
        }
        state.set_held(heldDevices.contains(device->UniqueId()));
        const auto waiting = heldDeliveries.find(device->UniqueId());
        state.set_held_deliveries(waiting == heldDeliveries.end() ? 0 : waiting->second);
        states.push_back(std::move(state));
    }
    return states;
}

CaptureAuthorization SimCaptureSystem::Access()
{
    ScopedLock lock(mutex);
    EnsureStarted();
    return ToPlatform(access.state());
}

// Needs no EnsureStarted, as loading the scenario does not touch this count.
uint32_t SimCaptureSystem::AccessRequests()
{
    ScopedLock lock(mutex);
    return accessRequests;
}

void SimCaptureSystem::SetClock(Clock newClock)
{
    ScopedLock lock(mutex);
    clock.Set(std::move(newClock));
    // Threads asleep until a due time on the old clock must wake and choose their way of waiting
    // again.
    changed.NotifyAll();
}

// Sessions still open keep their entries but have lost their devices. Instance numbers are not set
// back, so such a session cannot be taken for one of a device plugged in later.
void SimCaptureSystem::Reset()
{
    // Comes before the lock because it takes lifeMutex and then `mutex` itself.
    StopObservingDevices();
    ScopedLock lock(mutex);
    // Makes the next EnsureStarted read the environment variable and the scenario again.
    started = false;
    devices.clear();
    heldDevices.clear();
    access = Authorised();
    requestsSinceAccessSet = 0;
    accessRequests = 0;
    faults.Clear();
    journal.Clear();
    clock.Set(nullptr);
    // Wakes held deliveries, whose hold was cleared above, and threads that were waiting on the
    // old clock.
    changed.NotifyAll();
}

// Inside.

void SimCaptureSystem::EnsureStarted()
{
    if (started)
        return;
    // Set before loading, so a bad scenario is reported once and not tried again at every call.
    // The layer then runs with access authorised and no devices.
    started = true;
    access = Authorised();
    const char* path = std::getenv(SimCaptureScenario::kEnvironmentVariable);
    if (path == nullptr || *path == '\0')
        return;
    Scenario scenario;
    std::string error;
    if (!SimCaptureScenario::Load(path, &scenario, &error)) {
        // The platform cannot fail to start; people see why nothing is there.
        std::fprintf(stderr, "capturesim: bad scenario: %s\n", error.c_str());
        return;
    }
    ApplyScenario(scenario);
}

// Runs under the mutex that EnsureStarted's caller holds, hence PlugLocked and not Plug; devices
// present from the start post no notice.
void SimCaptureSystem::ApplyScenario(const Scenario& scenario)
{
    if (scenario.has_access())
        access = scenario.access();
    for (const FailRule& rule : scenario.failures()) {
        std::string ignored;
        // The error can be ignored because loading has already put each rule through the same
        // Validate.
        faults.Add(rule, &ignored);
    }
    for (const Device& device : scenario.devices()) {
        std::string uniqueId, error;
        // This can still fail after the scenario check, which compares only ids that are given: if
        // a device without one receives "capture-1" and a later device asks for "capture-1", the
        // later one is reported and skipped.
        if (!PlugLocked(device, &uniqueId, &error))
            std::fprintf(stderr, "capturesim: bad scenario: %s\n", error.c_str());
    }
}

bool SimCaptureSystem::PlugLocked(const Device& wanted, std::string* uniqueId, std::string* error)
{
    if (!SimVideoDevice::Validate(wanted, error))
        return false;
    std::string id = wanted.unique_id();
    // Makes an id only when none was asked for, and passes over those in use: with the counter at
    // 3 and a "capture-3" plugged in by name, the device becomes "capture-4". An id that was asked
    // for is never changed; if taken, it is refused below.
    while (id.empty() || (wanted.unique_id().empty() && FindDevice(id) != nullptr))
        id = "capture-" + std::to_string(nextAutomaticId++);
    if (FindDevice(id) != nullptr) {
        *error = "a device with unique id \"" + id + "\" is plugged in already";
        return false;
    }
    // The instance number is new at each plugging-in, even for an id used before.
    devices.push_back(std::make_unique<SimVideoDevice>(wanted, id, nextInstance++));
    *uniqueId = id;
    changed.NotifyAll();
    return true;
}

// The pointer holds only while the mutex is held, since Unplug destroys the device.
SimVideoDevice* SimCaptureSystem::FindDevice(const std::string& uniqueId)
{
    for (const auto& device : devices) {
        if (device->UniqueId() == uniqueId)
            return device.get();
    }
    return nullptr;
}

// Searches by instance, not id. If "cam" was instance 4 and comes back as 5, a session opened on 4
// gets null here instead of the new device.
SimVideoDevice* SimCaptureSystem::DeviceOf(const SessionEntry& session)
{
    for (const auto& device : devices) {
        if (device->Instance() == session.deviceInstance)
            return device.get();
    }
    return nullptr;
}

SimCaptureSystem::SessionEntry* SimCaptureSystem::FindSession(uint64_t session)
{
    const auto found = sessions.find(session);
    return found == sessions.end() ? nullptr : &found->second;
}

void SimCaptureSystem::PostNotice(bool connected)
{
    // Looked up when it runs, so a notice after StopObservingDevices does nothing.
    RunLoop::Main().Post([connected] { Instance().Notify(connected); });
}

void SimCaptureSystem::Notify(bool connected)
{
    std::function<void()> observer;
    {
        ScopedLock lock(mutex);
        // Copied under the lock and called without it, so an observer can call back into the
        // system, for example to list the devices.
        observer = connected ? onConnected : onDisconnected;
    }
    if (observer)
        observer();
}

} // namespace capturesim
