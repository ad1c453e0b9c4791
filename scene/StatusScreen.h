// The status a scene's composition collects from its maker cameras: whether one
// of them showed the busy or the no-device screen. Written by the scene's
// sources while they are composed, read by the App streamer once a second.
#pragma once

#include <cstdint>

enum class StatusScreen : int32_t {
    None = 0,
    Busy = 1, // a camera is in use elsewhere
    NoDevice = 2, // a camera is not found
};
