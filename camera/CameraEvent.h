// Something that happened to a camera (connected, gone, paired, a setting or
// frame size changed, a first frame): queued on the command manager's event
// sender, whose thread lets the command manager react and then tells the
// settings application with a CAMERA_EVENT for the kinds it is told of.
#pragma once

#include "core/Event.h"

#include <cstdint>
#include <memory>
#include <string>

class Camera;
class ICameraEvents;

// Peers never see these numbers; the order is the one the reactions know.
enum class CameraEventType : int32_t {
    CameraConnected = 0,
    CameraDisconnected = 1,
    WifiCameraConnected = 2,
    WifiCameraDisconnected = 3,
    SettingChanged = 4,
    FrameSizeChanged = 5,
    FrameAvailable = 6,
};

class CameraEvent final : public Event {
public:
    // `events` (may be null) queues the event and reacts to it when it is sent.
    CameraEvent(ICameraEvents* events, CameraEventType type, std::string modelName = {},
        std::string serialNumber = {}, int32_t width = 0, int32_t height = 0, int32_t fps = 0,
        bool wireless = false);
    // An event of `type` naming `camera` by model and serial number, for its manager's events.
    static std::unique_ptr<CameraEvent> Make(CameraEventType type, const Camera& camera);

    void Send() override;
    // One camera by model and serial number. A later setting change or frame
    // size stands for an earlier one (the size reaction keeps only the newest
    // size and the highest rate); the other kinds each run their reaction.
    std::string ObjectKey() const override;
    Merge MergeWith(Event& later) const override;
    // Connections, disconnections and first frames are never dropped: the
    // service opens, takes out and places cameras on them. Pairing notices and
    // frame sizes, which peers can repeat at will, go only after every notice.
    Drop GetDrop() const override;

    CameraEventType GetType() const { return type; }
    const std::string& GetModelName() const { return modelName; }
    const std::string& GetSerialNumber() const { return serialNumber; }
    int32_t GetFrameWidth() const { return frameWidth; }
    int32_t GetFrameHeight() const { return frameHeight; }
    int32_t GetFps() const { return fps; }
    bool IsWireless() const { return wireless; }
    // The events' generation when the event was made (0 without events).
    uint64_t GetGeneration() const { return generation; }
    ICameraEvents* GetEvents() const { return events; }

private:
    // Runs the reaction of `events` and fills `camera`; false when nothing is
    // to be sent.
    bool React(qvxapi::APICamera& camera);

    ICameraEvents* const events;
    const CameraEventType type;
    const std::string modelName;
    const std::string serialNumber;
    const int32_t frameWidth;
    const int32_t frameHeight;
    // The highest of the events merged into this one.
    int32_t fps;
    const bool wireless;
    const uint64_t generation;
};

// Hands `event` to the events it was made for; without any it is dropped.
void PostCameraEvent(std::unique_ptr<CameraEvent> event);
