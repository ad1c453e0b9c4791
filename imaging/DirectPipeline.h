// Fits frames of another size into a device's fixed output format: the one
// whole-frame source is centred, cut where it is larger and left surrounded by
// the output's black where it is smaller, never scaled. Owned by a camera or a
// capture device; the source buffer belongs to the caller.
#pragma once

#include "imaging/IPipeline.h"
#include "platform/Mutex.h"

#include <cstdint>
#include <vector>

namespace KETA {

// One row copied by the direct pipeline, in bytes and in 4-byte pixels.
struct RowCopy {
    uint64_t destinationOffset = 0;
    uint64_t sourceOffset = 0;
    uint64_t byteCount = 0;
    uint64_t destinationPixel = 0;
    uint64_t pixelCount = 0;
};

class DirectPipeline final : public IPipeline {
public:
    // AddSource results.
    static constexpr int32_t kAdded = 0;
    static constexpr int32_t kInvalidSource = -1;
    static constexpr int32_t kInvalidZOrder = -2;
    static constexpr int32_t kInvalidTarget = -3;
    static constexpr int32_t kInvalidOrientation = -4;
    // Compile results.
    static constexpr int32_t kCompiled = 0;
    static constexpr int32_t kNoSourceToCompile = -1;
    static constexpr int32_t kPixelSizeMismatch = -2;
    static constexpr int32_t kInvalidGeometry = -3;
    // Render results.
    static constexpr uint8_t kRendered = 0;
    static constexpr uint8_t kNoSource = 252;
    static constexpr uint8_t kSourceNotReadable = 253;
    static constexpr uint8_t kOutputNotWritable = 254;

    DirectPipeline() = default;
    ~DirectPipeline() override = default;

    int32_t AddSource(IImageBuffer* source, SourceParams& params, int32_t zOrder) override;
    int32_t Compile(const ImageFormat& output) override;
    uint8_t Render(IImageBuffer* output, int32_t mode) override;

    // Rows per band, in band order.
    std::vector<size_t> GetBandRows();

private:
    IImageBuffer* source GUARDED_BY(mutex) = nullptr;
    ImageFormat sourceFormat GUARDED_BY(mutex);
    std::vector<std::vector<RowCopy>> bands GUARDED_BY(mutex);
    Mutex mutex;
    bool firstRender GUARDED_BY(mutex) = true;
    // Bytes the compiled rows reach into the output.
    int64_t compiledOutputBytes GUARDED_BY(mutex) = 0;
};

} // namespace KETA
