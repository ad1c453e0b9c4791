// What tests (and, through the control port, other processes) do to the
// simulated SDK: plug and unplug cameras, make them busy or gone, change
// their properties from the camera side, pace and hold live view, make calls
// fail, and read the call journal. Works on the process-wide SimSdk.
#pragma once

#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/KpxSim.pb.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kpxsim {

class SimControl {
public:
    // A USB camera with the default property table, live view at 1024 x 576 and 30 frames a second.
    static Camera UsbCamera(const std::string& modelName, const std::string& serialNumber);

    // Each is false with the reason (when `error` is given) when it cannot be done.
    // Plugging in tells the camera-added handler; the SDK must be initialized.
    static bool Plug(const Camera& wanted, std::string* error = nullptr);
    // The camera's ref answers 0x80 from now on, and its state handler hears 0x301.
    static bool Unplug(const std::string& serialNumber, std::string* error = nullptr);
    static bool SetBusy(
        const std::string& serialNumber, KpxError code = KPX_ERR_DEVICE_BUSY, std::string* error = nullptr);
    static bool SetGone(const std::string& serialNumber, std::string* error = nullptr);
    static bool SetNormal(const std::string& serialNumber, std::string* error = nullptr);
    static bool ChangeProperty(
        const std::string& serialNumber, KpxPropertyID property, int64_t value, std::string* error = nullptr);
    static bool SendStateEvent(
        const std::string& serialNumber, KpxStateEvent event, std::string* error = nullptr);
    // A rate of 0 makes a new frame only when stepped.
    static bool SetFrames(const std::string& serialNumber, uint32_t width, uint32_t height, uint32_t rate,
        std::string* error = nullptr);
    static bool StepFrames(const std::string& serialNumber, uint32_t count = 1, std::string* error = nullptr);
    // Held downloads wait inside KpxDownloadEvfImage until released, unplugged or terminated.
    static bool HoldDownloads(const std::string& serialNumber, bool hold, std::string* error = nullptr);
    static int HeldDownloadCount();
    // The camera's next `count` downloaded frames come out with `kind`'s fault.
    static bool FailFrames(const std::string& serialNumber, FrameFaultKind kind, uint32_t count = 1,
        std::string* error = nullptr);
    // `times` 0 fails until cleared; an empty serial number matches every
    // camera, id 0 every property or command.
    static bool FailCall(const std::string& call, KpxError code, uint32_t times = 0,
        const std::string& serialNumber = "", uint32_t id = 0, std::string* error = nullptr);
    static void ClearFailures();
    // Empty texts match every call or camera.
    static std::vector<JournalEntry> Journal(
        const std::string& call = "", const std::string& serialNumber = "");
    static void ClearJournal();
    // Whether streams, image refs, downloads, pointers and lengths are journaled (off at start).
    static void SetJournalLiveView(bool on);
    static std::vector<CameraState> Cameras();
    // Milliseconds on any steady scale; null goes back to the real clock.
    static void SetClock(std::function<int64_t()> nowMs);
    // Terminates the SDK and forgets rules, journal and clock.
    static void Reset();

    // One control message, one reply.
    static ControlReply Apply(const ControlRequest& request);
    // What the control port serves: a request in text or binary form to its
    // reply in the same form (the rule is SimControlServer's).
    static std::vector<uint8_t> Answer(const uint8_t* data, size_t length);
};

} // namespace kpxsim
