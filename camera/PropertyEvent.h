// One property change the SDK reported for a camera, waiting in the camera's
// setting event handler until the changes have settled.
#pragma once

#include <cstdint>

class Camera;

struct PropertyEvent {
    uint32_t event = 0;
    uint32_t property = 0;
    uint32_t parameter = 0;
    // The camera concerned; not owned.
    Camera* camera = nullptr;
};
