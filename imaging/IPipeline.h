// A compositor: takes its sources, is compiled once for an output format, then
// renders into an output buffer as often as its owner wants a frame. Implemented
// by the scene compositor and the direct (centred copy) pipeline.
#pragma once

#include "imaging/IImageBuffer.h"
#include "imaging/ImageFormat.h"
#include "imaging/SourceParams.h"

#include <cstdint>

namespace KETA {

class IPipeline {
public:
    virtual ~IPipeline() = default;

    // 0, or a negative code naming what was refused.
    virtual int32_t AddSource(IImageBuffer* source, SourceParams& params, int32_t zOrder) = 0;
    // 0, or a negative code; impossible geometry throws a character string.
    virtual int32_t Compile(const ImageFormat& output) = 0;
    // 0 done, or an 8-bit problem code (see each implementation).
    virtual uint8_t Render(IImageBuffer* output, int32_t mode) = 0;

protected:
    IPipeline() = default;
    IPipeline(const IPipeline&) = delete;
    IPipeline& operator=(const IPipeline&) = delete;
};

} // namespace KETA
