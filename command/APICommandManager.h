// The service's hub: serves the command port, dispatches every command to its
// handler by the response rules, owns the managers, the event sender and the
// stream requests, and records the shutdown request that main polls. main owns
// the one instance; everything else reaches it through GetInstance.
#pragma once

#include "protobuf/QVXServiceAPI.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

class Event;
class EventSender;
class KillSwitch;
class MessagePort;

class APICommandManager {
public:
    APICommandManager();
    APICommandManager(const APICommandManager&) = delete;
    APICommandManager& operator=(const APICommandManager&) = delete;
    ~APICommandManager();

    // Null before construction and from the start of destruction.
    static APICommandManager* GetInstance();
    // Shutdown(true) on the instance, for the kill switch's thread; false when
    // there is no manager (then nothing is requested).
    static bool RequestShutdownOfInstance();

    void SetKillSwitch(KillSwitch* killSwitch);
    // Serves the command port on a thread of its own (replacing an earlier port).
    void Start();
    // Closes the command port.
    void Stop();

    // One request of the command port: every request gets a reply.
    std::vector<uint8_t> Callback(const uint8_t* data, size_t length);

    // The event sender owns the event from now on.
    void PostEvent(std::unique_ptr<Event> event);
    void StopAll(bool destroyStreamRequests, bool destroyCameras);
    void Shutdown(bool request);
    bool IsShutdownRequested() const { return shutdownRequested; }

private:
    using Handler = void (APICommandManager::*)(qvxapi::APICommand& command, qvxapi::APIResponse& response);
    // Command type to handler; a type without an entry is not handled here.
    static const std::unordered_map<int, Handler>& DispatchTable();
    static bool AllowedWhileHeadless(int type);

    void Dispatch(qvxapi::APICommand& command, qvxapi::APIResponse& response);

    // Service and global settings commands.
    void GetGlobalSettings(qvxapi::APICommand& command, qvxapi::APIResponse& response);
    void SetGlobalSettings(qvxapi::APICommand& command, qvxapi::APIResponse& response);
    void LogMessage(qvxapi::APICommand& command, qvxapi::APIResponse& response);
    void ServiceShutdown(qvxapi::APICommand& command, qvxapi::APIResponse& response);
    void ServiceLoad(qvxapi::APICommand& command, qvxapi::APIResponse& response);
    void TestAvailabilitySwitch(qvxapi::APICommand& command, qvxapi::APIResponse& response);
    void EnableGazeCorrectionAvailability(bool enable);
    void EnableBackgroundBlurAvailability(bool enable);
    void EnableCameraSettingsAvailability(bool enable);

    // Leaving headless mode.
    void DisableHeadlessModeCommand(qvxapi::APICommand& command, qvxapi::APIResponse& response);
    void EnableHeadlessMode();
    void DisableHeadlessMode(qvxapi::APIResponse& response, bool armKillSwitch);

    std::unique_ptr<MessagePort> commandPort;
    std::atomic<bool> shutdownRequested{false};
    std::unique_ptr<EventSender> eventSender;
    KillSwitch* killSwitch = nullptr;
};
