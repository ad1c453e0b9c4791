// A scene slot's placement as the protocol carries it, and back: what the
// scene commands answer and take and what the scene files keep. Plain
// conversions, safe on any thread.
#pragma once

#include "protobuf/QVXServiceAPI.h"
#include "scene/FrameModifier.h"

#include <cstdint>
#include <memory>

class FrameSourceModifier;

// `layout` where the whole uncropped frame lies, `crop` the source rectangle
// and (tX0 .. tY1) the visible target; empty for a null slot.
qvxapi::APIFrameModifier GetApiFrameModifier(FrameSourceModifier* slot, int32_t z);
// Null only for a null argument; absent parts read as zero.
std::unique_ptr<FrameModifier> GetFrameModifier(const qvxapi::APIFrameModifier* apiModifier);
