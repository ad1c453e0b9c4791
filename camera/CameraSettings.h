// A camera's set of settings: one slot per setting class, in the order of the
// APICameraSetting types 1 (Av) to 8 (zoom); a setting the camera does not
// offer leaves its slot empty. Owned by its Camera (or by whoever took a copy).
#pragma once

#include "camera/CameraSetting.h"
#include "platform/Mutex.h"

#include <array>
#include <cstdint>
#include <memory>

class CameraSettings {
public:
    static constexpr int32_t kFirstType = 1;
    static constexpr int32_t kLastType = 8;

    // `type` names a slot (1 to 8); every use of a type from outside checks this first.
    static bool IsSettingType(int32_t type) { return type >= kFirstType && type <= kLastType; }
    // One of the eight setting properties.
    static bool IsSettingProperty(uint32_t property);
    // A new setting of the class of `type`, without description; null for other types.
    static std::unique_ptr<CameraSetting> MakeSetting(int32_t type);
    // One for the whole process: every camera's settings load and apply hold it throughout.
    static Mutex& LoadApplyMutex();

    CameraSettings() = default;
    CameraSettings(const CameraSettings&) = delete;
    CameraSettings& operator=(const CameraSettings&) = delete;

    // The setting of `type`, or null (also for a type outside 1 to 8).
    CameraSetting* Get(int32_t type) const;
    // Puts `setting` into the slot of its own type, deleting the one there.
    void Set(std::unique_ptr<CameraSetting> setting);
    // Empties the slot of `type`.
    void Remove(int32_t type);
    // A deep copy: every setting cloned with its description and value.
    std::unique_ptr<CameraSettings> Clone() const;

private:
    std::array<std::unique_ptr<CameraSetting>, kLastType> slots;
};
