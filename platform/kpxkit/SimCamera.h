// One simulated camera while it is plugged in: identity, property table,
// session, answer mode (normal, busy, gone) and live-view state. Owned by the
// SimSdk, which locks around every call; the camera itself holds no lock.
#pragma once

#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/KpxSim.pb.h"
#include "platform/kpxkit/SimProperty.h"
#include "platform/sim/SimFramePacer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kpxsim {

class SimCamera {
public:
    static constexpr uint32_t kDefaultWidth = 1024;
    static constexpr uint32_t kDefaultHeight = 576;
    static constexpr uint32_t kDefaultRate = 30;
    static constexpr uint32_t kMinFrameSide = 16;
    static constexpr uint32_t kMaxFrameSide = 4096;
    static constexpr uint32_t kMaxRate = 120;

    using Changes = std::vector<KpxPropertyID>;

    // A camera of a scenario or a plug request; false with the reason when it
    // cannot be built.
    static bool Validate(const Camera& wanted, std::string* error);
    // Null (and the reason) when `wanted` does not validate.
    static std::unique_ptr<SimCamera> Create(const Camera& wanted, uint64_t ref, std::string* error);

    uint64_t Ref() const { return ref; }
    const std::string& ModelName() const { return modelName; }
    const std::string& SerialNumber() const { return serialNumber; }

    Mode AnswerMode() const { return mode; }
    KpxError BusyCode() const { return busyCode; }
    void SetAnswerMode(Mode newMode, KpxError newBusyCode);

    bool SessionOpen() const { return sessionOpen; }
    // Opening an open session starts it afresh, as after a close.
    void OpenSession(int64_t nowUs);
    // Live view, lens and recording go back to rest; nothing is reported.
    void CloseSession();

    void FillDeviceInfo(KpxDeviceInfo* info) const;
    KpxError GetPropertySize(KpxPropertyID id, KpxDataType* type, uint32_t* size) const;
    KpxError GetPropertyData(KpxPropertyID id, uint32_t size, void* data) const;
    KpxError GetPropertyDesc(KpxPropertyID id, KpxPropertyDesc* desc) const;
    // A write from the host, checked against the description; `changed` gets
    // every property whose value changed.
    KpxError SetPropertyData(
        KpxPropertyID id, uint32_t size, const void* data, int64_t nowUs, Changes* changed);
    KpxError SendCommand(KpxCameraCommand command, int32_t parameter, int64_t nowUs, Changes* changed);
    // A change made on the camera itself: any value that fits the type.
    bool ChangeProperty(KpxPropertyID id, int64_t value, int64_t nowUs, Changes* changed, std::string* error);

    bool LiveViewOn() const { return pacer.Running(); }
    // The number of a live-view frame not downloaded yet, or 0.
    uint64_t TakeNewFrame(int64_t nowUs) { return pacer.TakeNewest(nowUs); }
    bool SetFrames(const FrameSettings& settings, int64_t nowUs, std::string* error);
    bool StepFrames(uint32_t count) { return pacer.Step(count); }
    // The next `count` downloaded frames come out with `kind`'s fault.
    void AddFrameFaults(FrameFaultKind kind, uint32_t count);
    // The fault of the frame being downloaded now.
    FrameFaultKind TakeFrameFault();
    uint32_t FrameWidth() const { return frameWidth; }
    uint32_t FrameHeight() const { return frameHeight; }

    bool DownloadsHeld() const { return downloadsHeld; }
    void HoldDownloads(bool hold) { downloadsHeld = hold; }

    CameraState State() const;

private:
    SimCamera(const Camera& wanted, uint64_t cameraRef, PropertyTable table);

    static bool Check(const Camera& wanted, PropertyTable* table, std::string* error);
    static bool BuildProperties(const Camera& wanted, PropertyTable* table, std::string* error);
    static bool CheckFrameSettings(uint32_t width, uint32_t height, uint32_t rate, std::string* error);

    bool StoreInt(KpxPropertyID id, int64_t value, Changes* changed);
    int64_t IntValue(KpxPropertyID id) const;
    bool HasProperty(KpxPropertyID id) const { return properties.count(id) != 0; }
    void UpdateLiveView(int64_t nowUs);

    const uint64_t ref;
    const std::string modelName;
    // What device info reports: the model name, or raw bytes of the scenario's.
    const std::string reportedModelName;
    const std::string serialNumber;
    const uint32_t subType;
    PropertyTable properties;
    Mode mode = MODE_NORMAL;
    KpxError busyCode = KPX_ERR_DEVICE_BUSY;
    bool sessionOpen = false;
    bool downloadsHeld = false;
    uint32_t frameWidth;
    uint32_t frameHeight;
    sim::SimFramePacer pacer;
    std::deque<FrameFaultKind> frameFaults;
};

} // namespace kpxsim
