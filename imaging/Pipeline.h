// The scene compositor: up to 254 image buffers, each cut to a source rectangle,
// turned, mirrored and scaled onto a target rectangle, written front-most first
// (z-order 0 and above) or alpha-blended on top (negative z-order) into one RGBA
// output. Compile decides every output pixel once; Render only runs the tables.
// Owned by a scene; sources and background belong to the caller.
#pragma once

#include "imaging/Geometry.h"
#include "imaging/IPipeline.h"
#include "imaging/PipelineLayer.h"
#include "imaging/RemapEngine.h"
#include "imaging/SimpleImageBuffer.h"
#include "platform/Mutex.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace KETA {

class Pipeline final : public IPipeline {
public:
    static constexpr int32_t kMaxSources = 254;
    static constexpr int32_t kDefaultStaleLimitMs = 2000;

    // AddSource results.
    static constexpr int32_t kAdded = 0;
    static constexpr int32_t kInvalidSourceRect = -1;
    static constexpr int32_t kInvalidZOrder = -2;
    static constexpr int32_t kInvalidTarget = -3;
    static constexpr int32_t kFormatMismatch = -4;
    static constexpr int32_t kTooManySources = -5;
    // Compile result for an output that is not 4-byte pixels in whole-pixel rows.
    static constexpr int32_t kInvalidOutput = -1;

    // Render results.
    static constexpr uint8_t kRendered = 0;
    static constexpr uint8_t kStaleLayer = 253;
    static constexpr uint8_t kOutputNotWritable = 254;
    static constexpr uint8_t kNoLayers = 255;

    // `staleLimitMs`: how long a layer may go unread before Render reports it.
    explicit Pipeline(int32_t staleLimitMs = kDefaultStaleLimitMs);
    ~Pipeline() override = default;

    // Clears `params.pixelExact`, in the caller's record too.
    int32_t AddSource(IImageBuffer* source, SourceParams& params, int32_t zOrder) override;
    // Appends exactly what is passed, unchecked (crop mode's one layer).
    void AppendLayer(IImageBuffer* source, const SourceParams& params, int32_t zOrder, bool blend);
    // Copied under the drawing at every render; set before Compile.
    void SetBackground(IImageBuffer* background);
    bool IsSimdEnabled() const { return simd; }

    int32_t Compile(const ImageFormat& output) override;
    uint8_t Render(IImageBuffer* output, int32_t mode) override;
    // Renders into `output` as if it held `previous` (the pixels of the last
    // render, output.ByteCount() bytes), copying from there only what this
    // render does not draw itself; null or output's own data: it holds them.
    uint8_t Render(IImageBuffer* output, int32_t mode, const uint8_t* previous);
    // For a caller that knows every source still shows the frame the last
    // render read from it: that render's result, when this one would draw
    // exactly the same pixels over it (same kernel, nothing to clear, every
    // source read then), with the bookkeeping of a render; nothing otherwise.
    std::optional<uint8_t> RepeatRender(IImageBuffer* output, int32_t mode);

    // Clamps each value to -1 .. 1 (in the caller's variables too; not a number
    // counts as 0) and installs the colour table for them; a change redraws
    // everything at the next render. The table is built without any lock held.
    void SetColorAdjustment(double& brightness, double& contrast, double& saturation, double& hue);
    // Installs a table built elsewhere (null: no colour pass), so that the
    // pipelines a scene rebuilds share one table; a change redraws everything
    // at the next render.
    void SetColorTable(std::shared_ptr<const ColorTable> table);
    // The output pixels (y * stride / 4 + x) that the crop-mode wash dims.
    void SetCropMask(std::vector<uint32_t> pixels);

    // A copy of the layers, derived ones included.
    std::vector<PipelineLayer> GetLayers();

private:
    // What Compile knows of one layer while it decides the pixels.
    struct LayerMap {
        bool usable = false;
        AffineTransform toSource;
        int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        bool isStatic = false;
        // The layer's taps per output column and row.
        std::shared_ptr<SampleAxes> axes;
        // The engine has its taps and its source format was checked.
        bool registered = false;
    };

    // What the last render did, for RepeatRender.
    struct RenderRecord {
        // It drew, after reading every source it draws.
        bool complete = false;
        int32_t kernel = -1;
    };

    LayerMap PrepareLayer(size_t index, const ImageFormat& output) REQUIRES(mutex);
    bool PreReduce(size_t index, int32_t k) REQUIRES(mutex);
    // Fills the reduction engine with the box entries of one pre-reduced layer.
    void BuildReduction(int32_t sourceIndex, int32_t targetIndex, const SourceParams& unreduced, int32_t k,
        const AffineTransform& reductionToSource, bool dynamic) REQUIRES(mutex);
    static std::shared_ptr<SampleAxes> MakeAxes(
        const LayerMap& map, const ImageFormat& source, const ImageFormat& output);
    void RegisterPixels(const std::vector<size_t>& order, std::vector<LayerMap>& maps,
        const ImageFormat& output) REQUIRES(mutex);
    std::vector<size_t> DrawingOrder() const REQUIRES(mutex);
    bool IsReductionLayer(size_t index) const REQUIRES(mutex);
    void CopyUndrawn(uint8_t* out, const uint8_t* previous, size_t bytes, bool everySourceRead) const
        REQUIRES(mutex);
    uint8_t StaleResult() const REQUIRES(mutex);

    std::vector<PipelineLayer> layers GUARDED_BY(mutex);
    std::vector<std::unique_ptr<SimpleImageBuffer>> reductionBuffers GUARDED_BY(mutex);
    // Layer index whose source is reduction buffer n.
    std::vector<size_t> reducedLayers GUARDED_BY(mutex);
    IImageBuffer* background GUARDED_BY(mutex) = nullptr;
    RemapEngine outputEngine;
    RemapEngine reductionEngine;
    std::array<int32_t, 2> modeKernels GUARDED_BY(mutex){RemapEngine::kBilinear, RemapEngine::kNearest};
    // Taken before the engines' guards; buffer locks only while it is held.
    Mutex mutex ACQUIRED_BEFORE(outputEngine.Guard(), reductionEngine.Guard());
    bool firstRender GUARDED_BY(mutex) = true;
    bool simd = false;
    const int32_t staleLimitMs;
    ImageFormat compiledOutput GUARDED_BY(mutex);
    // The output pixels that a render does not draw from its sources alone:
    // left undrawn, drawn only by clearing renders, or blended over what the
    // output held.
    // Nothing until a compile found them: every pixel.
    std::optional<std::vector<PixelRun>> undrawn GUARDED_BY(mutex);
    // A render of unchanged sources leaves the output as it was: no moving
    // pixel is first blended over what the output held, and nothing is washed.
    bool repeatable GUARDED_BY(mutex) = false;
    bool washed GUARDED_BY(mutex) = false;
    RenderRecord lastRender GUARDED_BY(mutex);
};

} // namespace KETA
