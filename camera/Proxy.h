// The service's handle on one running proxy helper: it starts the helper
// program, learns its pid over the helper's command port, forwards commands to
// it, and serves the frame port on which the helper's camera frames arrive for
// the attached Camera. Owned by the ProxyManager, one per slot.
#pragma once

#include "platform/Mutex.h"
#include "platform/RequestBufferPool.h"
#include "protobuf/QVXServiceAPI.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Camera;
class ChildProcess;
class Frame;
class MessagePort;

class Proxy {
public:
    using Milliseconds = std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;

    // How long the service waits for its helper; tests shorten them.
    struct Timing {
        // The pid request, and the shutdown request, each in all.
        Milliseconds pidTimeout{2000};
        Milliseconds shutdownTimeout{2000};
        // One forwarded command in all, retries included.
        Milliseconds forwardDeadline{10000};
        // How long a forwarded command, once the helper's port took it, waits
        // for its reply: the command thread is never held longer by a helper
        // that took a command and stalls.
        Milliseconds replyWait{2000};
        // Between tries while nobody serves the helper's command port yet.
        Milliseconds retryPause{50};
        // How long the ProxyManager waits for a helper to end before it kills it.
        Milliseconds exitWait{10100};
        // A headless camera run in all, the helper's start, its forwards and
        // the wait for the first frame included. A host's create waits for it
        // after up to 5 s of loading scene 0: together within the 20 s a
        // command may hold the port.
        Milliseconds headlessRun{15000};
        // A client's command answered off the command thread, in all: the end
        // of the helper it replaces, the new helper's start and the forward,
        // within the 20 s a command may take.
        Milliseconds deferredRun{20000};

        bool operator==(const Timing&) const = default;
    };
    // The defaults, but for the bounds that QVX_TEST_PROXY_TIMING names, so
    // that tests of the whole service need not wait them out: "name=ms"
    // pairs (the names above) joined by commas. A value that does not parse
    // leaves every default, with a warning; one longer than its default
    // leaves that one, with a warning: a test only shortens a bound.
    static Timing TimingFromEnvironment();

    // While it lives, every pid request and forward of this thread ends by
    // `deadline` at the latest, so the steps of one command share one bound.
    // Scopes nest; the earliest deadline holds. A shutdown keeps its own
    // time-out: a helper not asked to end is waited for far longer.
    class DeadlineScope {
    public:
        explicit DeadlineScope(Clock::time_point deadline);
        DeadlineScope(const DeadlineScope&) = delete;
        DeadlineScope& operator=(const DeadlineScope&) = delete;
        ~DeadlineScope();

    private:
        const Clock::time_point outer;
    };

    // The identity of the camera a helper opened.
    struct CameraIdentity {
        std::string modelName;
        std::string serialNumber;
    };

    // The fixed path of the helper program (under QVX_SYSTEM_ROOT).
    static std::string HelperPath();

    // Starts the helper for slot `id` and asks its pid; GetPid() is 0 when the
    // helper did not start or its answer was not the pid it was started with.
    Proxy(int32_t id, const Timing& timing);
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    // Asks the helper to shut down and frees the ports. A helper process still
    // held here (see ReleaseProcess) is killed and reaped.
    ~Proxy();

    // Forwards `command` to the helper and leaves the helper's whole reply in
    // `response`; true when it answered SUCCESS. Sent again only while nobody
    // serves the helper's port, within one deadline; a delivered command
    // without a usable reply within Timing::replyWait is an error at once
    // (ERROR in `response`).
    bool SendCommand(const qvxapi::APICommand& command, qvxapi::APIResponse& response);
    // When a command forwarded now must be answered at the latest.
    Clock::time_point ForwardDeadline() const { return Clock::now() + timing.forwardDeadline; }

    int32_t GetId() const { return proxyId; }
    // The helper's process id once learnt, else 0.
    int32_t GetPid() const { return pid; }
    // The helper process, for the ProxyManager to wait for and reap once this
    // proxy is gone. Null when it did not start or was released already.
    std::unique_ptr<ChildProcess> ReleaseProcess();

    // Attaches `camera` (null detaches) as the receiver of the frames.
    void SetCamera(Camera* camera);
    Camera* GetCamera() const;
    // Detaches the attached camera for good: its proxy pointer is cleared and
    // its status becomes 2 (not found), so nothing points at a proxy that goes.
    void DetachCamera();

    // Serves the frame port of the attached camera, when there is one and no
    // port yet: prefix + ".Tavimo.CameraProxy." + model name + "." + serial number.
    // False when another server holds that name: no port is kept, and the
    // next call tries again.
    bool CreateFramePort();
    void DestroyFramePort() EXCLUDES(cameraLock);
    bool HasFramePort() const;
    // The last try to serve the frame port found its name held by another.
    bool IsFramePortRefused() const;
    // One message of the frame port: a RawFrameMessage that passes its checks
    // goes to the attached camera as an RGBA frame; every message is answered
    // "success", a dropped one too.
    std::vector<uint8_t> OnFramePortMessage(const uint8_t* data, size_t length);
    // The same for a message whose bytes it may keep: tight RGBA pixels
    // become the camera's frame where the port received them.
    std::vector<uint8_t> OnFramePortMessage(RequestBufferPool::Buffer data, size_t length);

    // The camera that a reply to CAMERA_OPEN_SESSION names in cameras[0];
    // nothing when it names none or lacks the model name or the serial number.
    static std::optional<CameraIdentity> OpenedCamera(const qvxapi::APIResponse& response);

private:
    void Start();
    void LearnPid();
    // One exchange by `deadline`, each try waiting at most `tryLimit`; sent
    // again only while nobody serves the port and the helper still runs (when
    // `retry`). False without a usable reply.
    bool Exchange(const qvxapi::APICommand& command, qvxapi::APIResponse& response,
        Clock::time_point deadline, bool retry, Milliseconds tryLimit = Milliseconds::max());
    bool HelperMayServeLater();

    // The steps that touch the attached camera (ProxyCameraSteps.cpp).
    static std::string FramePortName(const Camera& camera);
    static void HandFrameToCamera(Camera& camera, std::unique_ptr<Frame> frame);
    static void UnlinkCamera(Camera& camera);

    const int32_t proxyId;
    const Timing timing;
    // Only ever sends: its remote name is the helper's command port.
    const std::unique_ptr<MessagePort> commandPort;
    int32_t pid = 0;
    std::unique_ptr<ChildProcess> process;

    // Held while a frame is handed over, so a camera is never detached in the
    // middle of a frame.
    mutable Mutex cameraLock;
    Camera* camera GUARDED_BY(cameraLock) = nullptr;
    // Never held by the frame port's own thread.
    mutable Mutex framePortLock ACQUIRED_BEFORE(cameraLock);
    std::unique_ptr<MessagePort> framePort GUARDED_BY(framePortLock);
    bool framePortRefused GUARDED_BY(framePortLock) = false;
};
