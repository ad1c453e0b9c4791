// One source of a scene compositor: its placement, the buffer it is read from
// (not owned), its z-order, and what compile and render learnt about it.
#pragma once

#include "core/Stopwatch.h"
#include "imaging/IImageBuffer.h"
#include "imaging/SourceParams.h"

#include <cstdint>

namespace KETA {

struct PipelineLayer {
    SourceParams params;
    IImageBuffer* source = nullptr;
    int32_t zOrder = 0;
    // Some output pixel samples this layer (set by Compile, read by Render).
    bool enabled = false;
    // Alpha-blended on top instead of written.
    bool blend = false;
    // Restarted when added, at Compile and whenever Render reads the source.
    Stopwatch stamp;
};

} // namespace KETA
