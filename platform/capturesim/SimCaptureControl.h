// What tests (and, through the control port, other processes) do to the
// simulated capture layer: plug and unplug devices, set camera access, change
// and step their frames, hold deliveries, make session calls fail, and read
// the journal. Works on the process-wide SimCaptureSystem.
#pragma once

#include "platform/CaptureLayer.h"
#include "platform/capturesim/CaptureSim.pb.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace capturesim {

class SimCaptureControl {
public:
    // A device of that name, frames of that size and rate (0: stepped only),
    // rows padded as by default.
    static Device MakeDevice(
        const std::string& name, uint32_t width = 640, uint32_t height = 480, uint32_t rate = 30);

    // Each is false with the reason (when `error` is given) when it cannot be done.
    // Plugging in and unplugging notify the observers on the main run loop.
    // The unique id given or made, or empty when refused.
    static std::string Plug(const Device& device, std::string* error = nullptr);
    static bool Unplug(const std::string& uniqueId, std::string* error = nullptr);
    // `grantAfterRequests` 0: requests change nothing.
    static void SetAccess(CaptureAuthorization state, uint32_t grantAfterRequests = 0);
    static uint32_t AccessRequests();
    static bool SetFrames(const FrameSettings& settings, std::string* error = nullptr);
    static bool StepFrames(const std::string& uniqueId, uint32_t count = 1, std::string* error = nullptr);
    static bool HoldDeliveries(const std::string& uniqueId, bool hold, std::string* error = nullptr);
    // Deliveries of the device waiting for their hold to end.
    static uint32_t HeldDeliveries(const std::string& uniqueId);
    // `call`: "CreateSession", "SetPreset" or "AttachInput"; empty device: all;
    // `times` 0: until cleared.
    static bool FailCall(const std::string& call, const std::string& uniqueId = "", uint32_t times = 0,
        std::string* error = nullptr);
    static void ClearFailures();
    // Empty texts match every call or device.
    static std::vector<JournalEntry> Journal(const std::string& call = "", const std::string& uniqueId = "");
    static void ClearJournal();
    static std::vector<DeviceState> Devices();
    // Microseconds on any steady scale; null goes back to the real clock.
    static void SetClock(std::function<int64_t()> nowUs);
    // No observer, no device, access authorised, no rule, an empty journal,
    // the real clock; the scenario is read again at the next use.
    static void Reset();

    // One control message, one reply.
    static ControlReply Apply(const ControlRequest& request);
    // What the control port serves: a request in text or binary form to its
    // reply in the same form (the rule is SimControlServer's).
    static std::vector<uint8_t> Answer(const uint8_t* data, size_t length);
};

} // namespace capturesim
