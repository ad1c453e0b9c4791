// One simulated video device while it is plugged in: its name and key, the
// frames it makes (size, row padding, rate) and how its sessions fare (preset,
// input). Owned by the SimCaptureSystem, which locks around it.
#pragma once

#include "platform/capturesim/CaptureSim.pb.h"

#include <cstdint>
#include <string>

namespace capturesim {

class SimVideoDevice {
public:
    static constexpr uint32_t kDefaultWidth = 640;
    static constexpr uint32_t kDefaultHeight = 480;
    static constexpr uint32_t kDefaultRate = 30;
    // Rows are padded by this much unless the device says otherwise.
    static constexpr uint32_t kDefaultRowPadding = 64;
    static constexpr uint32_t kMinSide = 16;
    static constexpr uint32_t kMaxSide = 4096;
    static constexpr uint32_t kMaxBytesPerRow = 65536;
    static constexpr uint32_t kMaxRate = 120;
    static constexpr size_t kMaxNameBytes = 255;
    static constexpr size_t kMaxUniqueIdBytes = 64;

    // A device of a scenario or a plug request; false with the reason when it
    // cannot be plugged in. An empty unique id passes (one is given at plug-in).
    static bool Validate(const Device& wanted, std::string* error);

    // `instance` tells plug-ins apart, also of one unique id plugged in again.
    SimVideoDevice(const Device& wanted, std::string uniqueId, uint64_t instance);

    const std::string& UniqueId() const { return uniqueId; }
    const std::string& Name() const { return name; }
    uint64_t Instance() const { return instance; }
    uint32_t Width() const { return width; }
    uint32_t Height() const { return height; }
    uint32_t BytesPerRow() const { return bytesPerRow; }
    uint32_t Rate() const { return rate; }
    bool TakesPreset() const { return takesPreset; }
    bool AttachFails() const { return attachFails; }

    // A new size, row length or rate; false with the reason (nothing changes)
    // when the result would not validate. A new width without a row length
    // gets the default padding.
    bool Apply(const FrameSettings& settings, std::string* error);

    // The number of the next frame; frames count up over the plug-in's life.
    uint64_t MakeFrame() { return ++lastFrame; }
    void NoteDelivered() { ++delivered; }

    // Everything but the sessions and the holds, which the system keeps.
    DeviceState State() const;

private:
    static bool CheckFrames(
        uint32_t width, uint32_t height, uint32_t bytesPerRow, uint32_t rate, std::string* error);

    std::string uniqueId;
    std::string name;
    uint64_t instance;
    uint32_t width;
    uint32_t height;
    uint32_t bytesPerRow;
    uint32_t rate;
    bool takesPreset;
    bool attachFails;
    uint64_t lastFrame = 0;
    uint64_t delivered = 0;
};

} // namespace capturesim
