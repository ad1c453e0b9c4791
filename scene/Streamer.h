// A thread that serves one peer port of another program: it tells a host's
// plug-in (or the settings application's scene preview) which scene to show,
// or sends a camera's or capture device's frames to the camera preview. Owned
// by value by its stream request, scene, camera or capture device.
#pragma once

#include "imaging/IFrameSource.h"
#include "platform/Mutex.h"
#include "protobuf/QVXServiceAPI.h"
#include "scene/ISceneStatus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// Peers see the same numbers.
enum class StreamerKind : int32_t {
    App = 0,
    AppPreview = 1,
    ScenePreview = 2,
    CameraPreview = 3,
};

class Streamer {
public:
    using Clock = std::chrono::steady_clock;

    // What the passes read the time from and wait with; give both or neither.
    // A sleep returns by the deadline, or soon once `running` goes false. The
    // default waits on the steady clock and wakes at once on a stop; tests give
    // a fake clock, whose sleep returns after moving it on.
    struct PassClock {
        std::function<Clock::time_point()> now;
        std::function<void(Clock::time_point deadline, const std::atomic<bool>& running)> sleepUntil;
    };

    static constexpr std::chrono::milliseconds kActivatePass{100};
    static constexpr std::chrono::milliseconds kFramePass{1000};
    static constexpr std::chrono::milliseconds kFrameRetry{10};
    // The longest any one message to the peer may hold its sender.
    static constexpr std::chrono::milliseconds kDefaultNoticeLimit{2000};

    explicit Streamer(PassClock clock = {});
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;
    ~Streamer();

    // For every streamer of the process; tests shorten it.
    static void SetNoticeLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds NoticeLimit();

    // Set the kind before the id: the port name is built from the kind then.
    void SetKind(StreamerKind kind);
    StreamerKind GetKind() const EXCLUDES(mutex);
    // Names the peer port: prefix, the kind's port, "." and `id`.
    void SetId(const std::string& id);
    std::string GetPortName() const EXCLUDES(mutex);

    // Replaces what the streamer serves (a scene for the first three kinds,
    // with `status` for an App streamer's counters) and clears `activated`, so
    // that a running streamer announces the new source once, at its next pass.
    // Once it returns, no pass touches the previous source any more, so the
    // caller may delete it.
    void SetSource(IFrameSource* source, ISceneStatus* status = nullptr);
    IFrameSource* GetSource() const;
    // False makes a running streamer announce its scene again at its next pass.
    void SetActivated(bool activated);
    bool IsActivated() const EXCLUDES(mutex);

    // False when it runs already.
    bool Start();
    // False when it was not running. Tells a peer that was given a scene that
    // it is deactivated; every counter is 0 afterwards.
    bool Stop() EXCLUDES(wakeMutex, mutex);
    bool IsRunning() const { return running; }

    void Deactivate() EXCLUDES(mutex);
    void NotifyShuttingDown();
    void Mute();
    void Unmute();

    // Seconds of the current run, counted by an App streamer.
    int32_t GetStreamDuration() const { return streamDuration; }
    int32_t GetBusyDuration() const { return busyDuration; }
    int32_t GetNoDeviceDuration() const { return noDeviceDuration; }
    int32_t GetWifiDuration() const { return wifiDuration; }

    // One message to the peer port, all of it within the notice limit; true
    // when it was delivered whole, answered in time or not (the answer's
    // content is not looked at). False without an id.
    bool SendCommand(const qvxapi::APICommand& command) EXCLUDES(mutex);

    // The scene of an activation: the id, and the global transition.
    static void FillActivationScene(qvxapi::APIScene* scene, int32_t sceneId);

private:
    // The turn to talk to the peer, taken by `deadline` or not at all; given
    // back when it goes.
    class SendLock {
    public:
        SendLock(Streamer& streamer, Clock::time_point deadline);
        SendLock(const SendLock&) = delete;
        SendLock& operator=(const SendLock&) = delete;
        ~SendLock();
        bool owns_lock() const { return owned; }

    private:
        Streamer& owner;
        bool owned = false;
    };

    void Run();
    void RunPasses();
    void Activate();
    bool SendFrame();
    void CountSeconds(int32_t seconds);
    void ResetCounters();
    void SendNotice(qvxapi::APICommand::CommandType type);
    // With the send turn: one exchange, all of it by `deadline`; true when the
    // peer got the message whole.
    bool DeliverLocked(std::vector<uint8_t> bytes, Clock::time_point deadline) EXCLUDES(mutex);
    Clock::time_point Now() const;
    void SleepUntil(Clock::time_point deadline) EXCLUDES(wakeMutex);

    const PassClock clock;
    // Start and Stop from several owner threads never overlap.
    Mutex lifeMutex ACQUIRED_BEFORE(wakeMutex, mutex);
    std::thread thread GUARDED_BY(lifeMutex);
    std::atomic<bool> running{false};
    Mutex wakeMutex;
    ConditionVariable wake;

    // Held while a pass copies what it needs of the source, never across a send.
    mutable Mutex mutex;
    StreamerKind kind GUARDED_BY(mutex) = StreamerKind::App;
    std::string id GUARDED_BY(mutex);
    std::string portName GUARDED_BY(mutex); // empty: no port yet
    IFrameSource* source GUARDED_BY(mutex) = nullptr;
    ISceneStatus* sceneStatus GUARDED_BY(mutex) = nullptr;
    int32_t lastIndex GUARDED_BY(mutex) = 0; // the source's write count last sent
    // The current scene was delivered to the peer.
    bool activated GUARDED_BY(mutex) = false;
    // Some scene was delivered and no deactivation sent since.
    bool peerHasScene GUARDED_BY(mutex) = false;
    // Moves on with every change of scene, so an activation that was in flight
    // across the change does not count for the new scene.
    uint64_t generation GUARDED_BY(mutex) = 0;

    // Taken around one exchange with the peer and the flags it decides, so
    // that the pass and the owner's notices never interleave. Nobody waits for
    // it longer than the notice limit.
    Mutex sendTurnMutex;
    ConditionVariable sendTurnFree;
    bool sending GUARDED_BY(sendTurnMutex) = false;

    std::atomic<int32_t> streamDuration{0};
    std::atomic<int32_t> busyDuration{0};
    std::atomic<int32_t> noDeviceDuration{0};
    std::atomic<int32_t> wifiDuration{0};
};
