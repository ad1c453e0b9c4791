/*
 * Composites a stack of image layers into one RGBA output in two phases. Compile turns each
 * layer's placement into an output-to-source map, sample tables per axis and spans of output
 * pixels, which Render then draws from freshly locked buffers as often as wanted. Layers shown
 * very small are first averaged by reductionEngine into buffers the pipeline owns, and
 * outputEngine samples those instead. Sources must be added before Compile, which registers their
 * pixels, and the crop mask set after it, since it is filtered by the compiled size. Where the
 * mutex and an engine's guard are both held, the mutex is taken first.
 */
#include "imaging/Pipeline.h"

#include "imaging/BufferLock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KETA {

namespace {

constexpr int32_t kChunk = 65536;
// Source indices of the engines are 8-bit.
constexpr size_t kMaxLayers = 256;

bool IsValidSourceRect(const SourceParams& params)
{
    // The 4 bytes per pixel matter later, where stride / 4 is used as pixels per row. A rectangle
    // at x 1900 and 100 wide in a 1920-pixel format ends at 2000 and is refused.
    const PixelRect& r = params.source;
    const ImageFormat& f = params.format;
    // 64-bit, so no sum can wrap.
    return f.bytesPerPixel == 4 && r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0
        && static_cast<int64_t>(r.x) + r.width <= f.width && static_cast<int64_t>(r.y) + r.height <= f.height
        && static_cast<int64_t>(f.width) * f.bytesPerPixel <= f.stride;
}

// Pixel centres of the rectangle's corner pixels.
Corners SourceCorners(const PixelRect& r)
{
    return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.x) + r.width - 1.0,
        static_cast<double>(r.y) + r.height - 1.0};
}

// The corner pixels of the target in the output.
Corners TargetCorners(const NormalizedRect& t, double width, double height)
{
    return {Nint(width * t.x), Nint(height * t.y), Nint(width * (t.x + t.width) - 1.0),
        Nint(height * (t.y + t.height) - 1.0)};
}

// Finite values only; far beyond any image, so the later clamps decide.
int64_t FloorToInteger(double v)
{
    constexpr double kFar = 1e15;
    return static_cast<int64_t>(std::floor(std::clamp(v, -kFar, kFar)));
}

void RoundCoefficients(AffineTransform& t)
{
    // Whole coefficients send whole output positions to whole source positions, so a map off by a
    // rounding error, such as a scale of 0.999, becomes exactly 1.
    for (double* v : {&t.tx, &t.ty, &t.a, &t.b, &t.c, &t.d})
        *v = Nint(*v);
}

bool IsFinite(const Point& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y);
}

void ClampSetting(double& v)
{
    // The NaN test is needed because std::clamp would hand NaN through.
    v = std::isnan(v) ? 0.0 : std::clamp(v, -1.0, 1.0);
}

// The pixels 0 .. total - 1 outside `runs` (ascending, not touching).
std::vector<PixelRun> Gaps(const std::vector<PixelRun>& runs, int64_t total)
{
    std::vector<PixelRun> gaps;
    // `next` is the first pixel not yet accounted for. Runs of 3 at 2 and of 2 at 8 in 12 pixels
    // leave gaps of 2 at 0, 3 at 5 and 2 at 10.
    int64_t next = 0;
    for (const PixelRun& run : runs) {
        if (run.first > next)
            gaps.push_back({static_cast<uint32_t>(next), static_cast<uint32_t>(run.first - next)});
        next = std::max<int64_t>(next, int64_t{run.first} + run.count);
    }
    if (total > next)
        gaps.push_back({static_cast<uint32_t>(next), static_cast<uint32_t>(total - next)});
    return gaps;
}

} // namespace

Pipeline::Pipeline(int32_t staleLimitMs_)
    : outputEngine(kChunk)
    , reductionEngine(kChunk)
    , staleLimitMs(staleLimitMs_)
{}

// Only the pointer is kept, so the source must outlive its use here. Checks that need no shared
// state come before the lock, the layer limit and the format comparison after it.
int32_t Pipeline::AddSource(IImageBuffer* source, SourceParams& params, int32_t zOrder)
{
    if (!IsValidSourceRect(params))
        return kInvalidSourceRect;
    // z-order -1 is kept for still pictures such as the watermark.
    if (zOrder == -1 && (source == nullptr || !source->IsStatic()))
        return kInvalidZOrder;
    if (!(ClampedArea(params.target) > 0.0))
        return kInvalidTarget;
    ScopedLock lock(mutex);
    if (layers.size() >= static_cast<size_t>(kMaxSources))
        return kTooManySources;
    if (source == nullptr || *source->GetFormat() != params.format)
        return kFormatMismatch;
    params.pixelExact = false;
    PipelineLayer layer;
    layer.params = params;
    layer.source = source;
    layer.zOrder = zOrder;
    // Negative z-orders blend over what is behind them; the others overwrite it.
    layer.blend = zOrder < 0;
    layers.push_back(layer);
    return kAdded;
}

// Unlike AddSource it checks nothing but the layer limit, so the caller answers for the source
// rectangle, the target and the format. A full stack drops the layer without telling the caller.
void Pipeline::AppendLayer(IImageBuffer* source, const SourceParams& params, int32_t zOrder, bool blend)
{
    ScopedLock lock(mutex);
    if (layers.size() >= kMaxLayers)
        return;
    PipelineLayer layer;
    layer.params = params;
    layer.source = source;
    layer.zOrder = zOrder;
    layer.blend = blend;
    layers.push_back(layer);
}

void Pipeline::SetBackground(IImageBuffer* background_)
{
    ScopedLock lock(mutex);
    background = background_;
}

std::vector<PipelineLayer> Pipeline::GetLayers()
{
    ScopedLock lock(mutex);
    return layers;
}

void Pipeline::SetCropMask(std::vector<uint32_t> pixels)
{
    ScopedLock lock(mutex);
    // Entries beyond the compiled output would be washed past its end.
    const int64_t limit = compiledOutput.height * static_cast<int64_t>(compiledOutput.stride / 4);
    std::erase_if(pixels, [limit](uint32_t p) { return p >= limit; });
    washed = !pixels.empty();
    outputEngine.SetCropMask(std::move(pixels));
}

void Pipeline::SetColorAdjustment(double& brightness, double& contrast, double& saturation, double& hue)
{
    for (double* v : {&brightness, &contrast, &saturation, &hue})
        ClampSetting(*v);
    // Settings already in force return early, because a newly built table would force a clearing
    // render. All zeros install no table.
    if (outputEngine.HasColorAdjustment(brightness, contrast, saturation, hue))
        return;
    std::shared_ptr<const ColorTable> table;
    if (brightness != 0.0 || contrast != 0.0 || saturation != 0.0 || hue != 0.0)
        table = std::make_shared<const ColorTable>(brightness, contrast, saturation, hue);
    SetColorTable(std::move(table));
}

void Pipeline::SetColorTable(std::shared_ptr<const ColorTable> table)
{
    // Declared before the locks so that it is destroyed after them: if this was the last
    // reference, the old table is freed with no lock held.
    std::shared_ptr<const ColorTable> replaced;
    ScopedLock lock(mutex);
    ScopedLock guard(outputEngine.Guard());
    if (outputEngine.GetColorTable() == table)
        return;
    replaced = outputEngine.InstallColorTable(std::move(table));
    // Still pixels are recoloured only by a clearing render.
    firstRender = true;
    lastRender = {};
}

int32_t Pipeline::Compile(const ImageFormat& output)
{
    ScopedLock lock(mutex);
    // Tested before anything changes, so a refused output leaves the previous compilation in
    // place.
    if (!RemapEngine::IsAddressableRgba(output))
        return kInvalidOutput;
    {
        ScopedLock guard(outputEngine.Guard());
        outputEngine.Reset();
    }
    firstRender = true;
    lastRender = {};
    undrawn.reset();
    repeatable = false;
    washed = false;
    compiledOutput = output;

    // Taken before PrepareLayer runs, so the layers that PreReduce appends are in neither the
    // order nor `present`: they get no map and are never drawn. maps[i] thus belongs to layers[i]
    // for i < present.
    const std::vector<size_t> order = DrawingOrder();
    const size_t present = layers.size();
    std::vector<LayerMap> maps;
    maps.reserve(present);
    for (size_t i = 0; i < present; ++i)
        maps.push_back(PrepareLayer(i, output));
    {
        ScopedLock guard(outputEngine.Guard());
        for (size_t i = 0; i < layers.size(); ++i) {
            outputEngine.SetBlend(static_cast<int32_t>(i), layers[i].blend);
        }
        // A still picture drawn at every render (under or over a moving
        // source) is sampled once per clearing render.
        for (size_t i = 0; i < maps.size(); ++i) {
            if (maps[i].usable && maps[i].isStatic)
                outputEngine.SetStill(static_cast<int32_t>(i), static_cast<size_t>(output.ByteCount()));
        }
    }
    RegisterPixels(order, maps, output);
    return 0;
}

std::vector<size_t> Pipeline::DrawingOrder() const
{
    std::vector<size_t> order(layers.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Ascending z-order is front to back: RegisterPixels walks it until the first layer that does
    // not blend. Layers with equal z-order keep the order they were added in, the earlier one in
    // front.
    std::stable_sort(order.begin(), order.end(),
        [this](size_t a, size_t b) REQUIRES(mutex) { return layers[a].zOrder < layers[b].zOrder; });
    return order;
}

Pipeline::LayerMap Pipeline::PrepareLayer(size_t index, const ImageFormat& output)
{
    layers[index].stamp.Start();
    const double width = output.width;
    const double height = output.height;
    const Corners target = TargetCorners(layers[index].params.target, width, height);
    AffineTransform toOutput = GetOrientationTransform(
        layers[index].params.orientation, SourceCorners(layers[index].params.source), target);
    LayerMap map;
    // A target too small to be mapped back (or one of no finite size) is left out.
    if (!InvertTransform(toOutput, map.toSource))
        return map;
    if (layers[index].params.pixelExact)
        RoundCoefficients(map.toSource);

    // Shown at less than a quarter of its size: average f x f blocks first, so
    // that bilinear sampling never skips source pixels.
    const double r = 2.0 * std::sqrt(std::abs(toOutput.a * toOutput.d - toOutput.b * toOutput.c));
    if (r < 0.5) {
        // r is twice the linear scale. At a tenth of the size r = 0.2 and -log2(r) = 2.32, so k =
        // 2 averages 4 x 4 blocks and leaves a scale of about 0.4 for bilinear sampling. The cap
        // of 4 means blocks of at most 16 x 16.
        const auto k = static_cast<int32_t>(std::min(std::floor(-std::log2(r)), 4.0));
        if (PreReduce(index, k)) {
            const PipelineLayer& reduced = layers[index];
            toOutput = GetOrientationTransform(
                reduced.params.orientation, SourceCorners(reduced.params.source), target);
            if (!InvertTransform(toOutput, map.toSource))
                return map;
        }
    }

    const NormalizedRect& t = layers[index].params.target;
    const double left = std::floor(width * t.x);
    const double top = std::floor(height * t.y);
    // Half-open pixel ranges cut to the output. On 1920 pixels a target from -0.25 and 0.5 wide
    // has left = -480, so x0 = 0 and x1 = -480 + 960 = 480.
    map.x0 = ClampToInteger(left, output.width);
    map.x1 = ClampToInteger(left + std::ceil(width * t.width), output.width);
    map.y0 = ClampToInteger(top, output.height);
    map.y1 = ClampToInteger(top + std::ceil(height * t.height), output.height);
    IImageBuffer* source = layers[index].source;
    map.isStatic = source != nullptr && source->IsStatic();
    map.usable = map.x0 < map.x1 && map.y0 < map.y1;
    if (map.usable) {
        map.axes = MakeAxes(map, layers[index].params.format, output);
        map.usable = map.axes != nullptr;
    }
    return map;
}

std::shared_ptr<SampleAxes> Pipeline::MakeAxes(
    const LayerMap& map, const ImageFormat& source, const ImageFormat& output)
{
    // Quarter turns only: x maps to x and y to y, or (odd turns) x to y and y to x.
    const AffineTransform& t = map.toSource;
    // With quarter turns alone a source coordinate depends on one output coordinate, so one entry
    // per column and one per row stand in for a table of every pixel. A map that mixes both axes
    // returns null and the layer is left out.
    auto axes = std::make_shared<SampleAxes>();
    if (t.a == 0.0 && t.d == 0.0)
        axes->transposed = true;
    else if (t.b != 0.0 || t.c != 0.0)
        return nullptr;
    axes->stride = source.stride / 4;
    axes->columns.resize(static_cast<size_t>(output.width));
    axes->rows.resize(static_cast<size_t>(output.height));
    // The other term of each point is a zero, so the points equal those of
    // the whole map at every pixel.
    for (int64_t x = map.x0; x < map.x1; ++x) {
        const Point p = TransformPoint(t, {static_cast<double>(x), 0.0});
        if (!IsFinite(p))
            return nullptr;
        // On an odd turn, moving along an output row moves along a source column, so the entry
        // comes from p.y and the source height.
        axes->columns[static_cast<size_t>(x)]
            = axes->transposed ? BilinearTap(p.y, source.height) : BilinearTap(p.x, source.width);
    }
    for (int64_t y = map.y0; y < map.y1; ++y) {
        const Point p = TransformPoint(t, {0.0, static_cast<double>(y)});
        if (!IsFinite(p))
            return nullptr;
        axes->rows[static_cast<size_t>(y)]
            = axes->transposed ? BilinearTap(p.x, source.width) : BilinearTap(p.y, source.height);
    }
    FindCopyRuns(*axes);
    FillColumnLanes(*axes);
    return axes;
}

bool Pipeline::PreReduce(size_t index, int32_t k)
{
    // The derived layer needs a source index of its own.
    if (layers.size() >= kMaxLayers || !IsValidSourceRect(layers[index].params))
        return false;
    // Copied, because layers[index] is rewritten below while the derived layer needs the original
    // values.
    const PipelineLayer unreduced = layers[index];
    const int64_t f = int64_t{1} << k;
    // Rounded up so that a last partial block still gets a pixel: 1001 wide with f = 4 gives 1004
    // / 4 = 251.
    const auto w = static_cast<int32_t>((unreduced.params.source.width + f - 1) / f);
    const auto h = static_cast<int32_t>((unreduced.params.source.height + f - 1) / f);
    // Orientation 0, since the turn is applied later, when the reduced layer is drawn with its own
    // orientation.
    const AffineTransform toReduced = GetOrientationTransform(
        0, SourceCorners(unreduced.params.source), {0.0, 0.0, Nint(w - 1.0), Nint(h - 1.0)});
    AffineTransform reducedToSource;
    // One reduced column or row cannot be mapped back; such a layer is sampled unreduced.
    if (!InvertTransform(toReduced, reducedToSource))
        return false;

    const ImageFormat reducedFormat{4 * w, 4, w, h};
    const bool isStatic = unreduced.source != nullptr && unreduced.source->IsStatic();
    reductionBuffers.push_back(std::make_unique<SimpleImageBuffer>(reducedFormat, isStatic));
    reducedLayers.push_back(index);
    // layers.size() is the index the derived layer takes at the push_back below, so no other layer
    // may be appended in between. The target index is counted after the buffer was added, which
    // makes it 1-based.
    BuildReduction(static_cast<int32_t>(layers.size()), static_cast<int32_t>(reductionBuffers.size()),
        unreduced.params, k, reducedToSource, !isStatic);

    // The push_back below may move the layers, so this reference must not be used after it.
    PipelineLayer& reduced = layers[index];
    reduced.source = reductionBuffers.back().get();
    reduced.params.source = {0, 0, w, h};
    reduced.params.format = reducedFormat;
    reduced.enabled = false;
    reduced.stamp.Start();

    // Never drawn: it makes Render read the unreduced source for the reduction
    // engine, and its stamp tracks that source's delivery.
    PipelineLayer derived;
    derived.params = unreduced.params;
    derived.params.target = {0.0, 0.0, 1.0, 1.0};
    derived.source = unreduced.source;
    derived.zOrder = 0;
    derived.blend = false;
    derived.enabled = true;
    layers.push_back(derived);
    return true;
}

void Pipeline::BuildReduction(int32_t sourceIndex, int32_t targetIndex, const SourceParams& unreduced,
    int32_t k, const AffineTransform& reductionToSource, bool dynamic)
{
    RemapEngine::CheckSourceFormat(unreduced.format, RemapEngine::kBoxStrideLimit);
    if (targetIndex < 1 || static_cast<size_t>(targetIndex) > reductionBuffers.size() || k < 1 || k > 4)
        return;
    const ImageFormat& reduced = *reductionBuffers[static_cast<size_t>(targetIndex) - 1]->GetFormat();
    const int64_t f = int64_t{1} << k;
    const int64_t width = unreduced.format.width;
    const int64_t height = unreduced.format.height;
    const int64_t stride = unreduced.format.stride / 4;
    const int64_t reducedStride = reduced.stride / 4;

    // An orientation-0 map: a block's columns follow the reduced column alone
    // and its rows the reduced row.
    auto axes = std::make_shared<SampleAxes>();
    axes->stride = stride;
    axes->columns.resize(static_cast<size_t>(reduced.width));
    axes->rows.resize(static_cast<size_t>(reduced.height));
    auto block = [f](double v, int64_t size, AxisTap& tap) {
        if (!std::isfinite(v))
            return false;
        // Blocks start at multiples of f; the remainder keeps the sign of the floor.
        const int64_t first = FloorToInteger(v);
        // A tap holds a half-open range of source pixels. With f = 4 and size 1001, 9.7 gives 8 to
        // 12 and 1000.2 gives 1000 to 1001; -0.3 has first = -1 and -1 % 4 = -1, so it gives 0 to
        // 4.
        const int64_t start = std::clamp(first - first % f, int64_t{0}, size - 1);
        tap.lower = static_cast<int32_t>(start);
        tap.upper = static_cast<int32_t>(std::clamp(start + f, int64_t{0}, size));
        return true;
    };
    std::vector<bool> columnUsable(static_cast<size_t>(reduced.width));
    for (int64_t x = 0; x < reduced.width; ++x) {
        const Point p = TransformPoint(reductionToSource, {static_cast<double>(x), 0.0});
        columnUsable[static_cast<size_t>(x)] = block(p.x, width, axes->columns[static_cast<size_t>(x)]);
    }

    ScopedLock guard(reductionEngine.Guard());
    reductionEngine.SetAxes(sourceIndex, targetIndex, axes);
    for (int64_t y = 0; y < reduced.height; ++y) {
        const Point p = TransformPoint(reductionToSource, {0.0, static_cast<double>(y)});
        if (!block(p.y, height, axes->rows[static_cast<size_t>(y)]))
            continue;
        for (int64_t x = 0; x < reduced.width;) {
            if (!columnUsable[static_cast<size_t>(x)]) {
                ++x;
                continue;
            }
            // Neighbouring usable columns become one span: with column 2 of 5 unusable the spans
            // are 0 to 1 and 3 to 4.
            int64_t end = x;
            while (end < reduced.width && columnUsable[static_cast<size_t>(end)])
                ++end;
            const SampleSpan span{static_cast<uint32_t>(y * reducedStride + x),
                static_cast<uint32_t>(end - x), static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
            reductionEngine.AddSpan(sourceIndex, targetIndex, span, 0, dynamic, false, k);
            x = end;
        }
    }
    reductionEngine.SetBlend(sourceIndex, false);
}

void Pipeline::RegisterPixels(
    const std::vector<size_t>& order, std::vector<LayerMap>& maps, const ImageFormat& output)
{
    const int64_t stride = output.stride / 4;
    std::vector<size_t> rowLayers;
    rowLayers.reserve(order.size());
    std::vector<int64_t> cuts;
    std::vector<size_t> candidates;
    candidates.reserve(order.size());
    // Pixels whose first pass writes a moving layer: every render draws them from the sources alone.
    PixelSet selfDrawn;
    bool blendsOverHeld = false;

    ScopedLock guard(outputEngine.Guard());
    for (int64_t y = 0; y < output.height; ++y) {
        rowLayers.clear();
        cuts.clear();
        for (size_t index : order) {
            const LayerMap& map = maps[index];
            if (map.usable && y >= map.y0 && y < map.y1) {
                rowLayers.push_back(index);
                cuts.push_back(map.x0);
                cuts.push_back(map.x1);
            }
        }
        if (rowLayers.empty())
            continue;
        // Between two cuts every pixel of the row has the same layers above it.
        std::sort(cuts.begin(), cuts.end());
        // Layers over 0 to 100 and 40 to 60 give the cuts 0, 40, 60 and 100, and so three
        // intervals.
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
            const int64_t x0 = cuts[c];
            const int64_t x1 = cuts[c + 1];
            candidates.clear();
            bool allStatic = true;
            for (size_t index : rowLayers) {
                const LayerMap& map = maps[index];
                if (x0 < map.x0 || x1 > map.x1)
                    continue;
                candidates.push_back(index);
                allStatic = allStatic && map.isStatic && layers[index].zOrder >= -1;
                // A written layer hides every layer behind it here.
                if (!layers[index].blend)
                    break;
            }
            // The front-most written layer is drawn first, the most negative z-order last (on top).
            const SampleSpan span{static_cast<uint32_t>(y * stride + x0), static_cast<uint32_t>(x1 - x0),
                static_cast<uint32_t>(x0), static_cast<uint32_t>(y)};
            const bool moving = !allStatic && !candidates.empty();
            if (moving && !layers[candidates.back()].blend)
                selfDrawn.InsertRange(span.target, span.count);
            // A moving interval whose rearmost layer blends mixes with whatever the output already
            // holds, so drawing it again may change the picture; one such interval rules out
            // RepeatRender.
            blendsOverHeld = blendsOverHeld || (moving && layers[candidates.back()].blend);
            for (size_t pass = 0; pass < candidates.size(); ++pass) {
                // `candidates` runs front to back and is read backwards: z-orders -2, -1, 0 are
                // drawn as 0 in pass 0, -1 in pass 1 and -2 in pass 2.
                const size_t index = candidates[candidates.size() - 1 - pass];
                PipelineLayer& layer = layers[index];
                LayerMap& map = maps[index];
                // The format check and the axes wait until a layer gets its first span, so one
                // hidden everywhere costs neither.
                if (!map.registered) {
                    RemapEngine::CheckSourceFormat(layer.params.format, RemapEngine::kBilinearStrideLimit);
                    outputEngine.SetAxes(static_cast<int32_t>(index), 0, map.axes);
                    map.registered = true;
                }
                outputEngine.AddSpan(static_cast<int32_t>(index), 0, span, static_cast<int32_t>(pass),
                    !allStatic, layer.params.pixelExact, 0);
                layer.enabled = true;
            }
        }
    }
    // The rest is not redrawn from the sources alone at every render: uncovered pixels, still
    // ones, and those that start with a blend.
    undrawn = Gaps(selfDrawn.Runs(), output.height * stride);
    repeatable = !blendsOverHeld;
}

bool Pipeline::IsReductionLayer(size_t index) const
{
    return std::find(reducedLayers.begin(), reducedLayers.end(), index) != reducedLayers.end();
}

uint8_t Pipeline::Render(IImageBuffer* output, int32_t mode)
{
    return Render(output, mode, nullptr);
}

// `previous` is an earlier output whose pixels are carried over where this render does not redraw
// them; null leaves the output's own content there.
uint8_t Pipeline::Render(IImageBuffer* output, int32_t mode, const uint8_t* previous)
{
    // Buffer locks are declared after this one, so they are released before it.
    ScopedLock lock(mutex);
    // Emptied first, so that a render that fails below cannot be repeated.
    lastRender = {};
    if (output == nullptr || mode < 0 || mode >= static_cast<int32_t>(modeKernels.size()))
        return kOutputNotWritable;
    int32_t kernel = modeKernels[static_cast<size_t>(mode)];
    if (firstRender) {
        // The flag is lowered only by ResetNeedsClear near the end, so a render that cannot lock
        // this output has not used up its clear.
        output->SetNeedsClear();
        firstRender = false;
    }
    const ImageFormat format = *output->GetFormat();
    BufferLock out = BufferLock::Write(output, format);
    const bool clear = output->NeedsClear();
    BufferLock backgroundLock;
    if (background != nullptr)
        backgroundLock = BufferLock::Read(background, format);
    // The compiled entries address the compiled output; a smaller buffer would
    // be written past its end.
    if (!out || !RemapEngine::IsAddressableRgba(format) || format.ByteCount() < compiledOutput.ByteCount())
        return kOutputNotWritable;
    const auto bytes = static_cast<size_t>(format.ByteCount());
    if (layers.empty()) {
        std::memset(out.WritableData(), 0, bytes);
        lastRender = {true, kernel};
        return kNoLayers;
    }

    RemapEngine::SourceData sources{};
    std::vector<BufferLock> reads;
    bool everySourceRead = true;
    for (size_t i = 0; i < layers.size(); ++i) {
        PipelineLayer& layer = layers[i];
        if (!layer.enabled || layer.source == nullptr || IsReductionLayer(i))
            continue;
        BufferLock read = BufferLock::Read(layer.source, layer.params.format);
        if (!read) {
            everySourceRead = false;
            continue; // its pixels keep what the output held
        }
        sources[i] = read.Data();
        // Only a successful read restarts the stamp; a source that keeps failing ages until
        // StaleResult reports it.
        layer.stamp.Start();
        reads.push_back(std::move(read));
    }

    // The pipeline's own reduction buffers are written and then read through its
    // one write lock, never locked a second time.
    RemapEngine::TargetData reductionTargets{};
    std::vector<BufferLock> reductionLocks;
    for (size_t n = 0; n < reductionBuffers.size(); ++n) {
        SimpleImageBuffer* buffer = reductionBuffers[n].get();
        BufferLock write = BufferLock::Write(buffer, *buffer->GetFormat());
        if (!write) {
            everySourceRead = false;
            continue;
        }
        // Index 0 is left free, matching the 1-based target index given to BuildReduction;
        // reducedLayers[n] is the layer that buffer n feeds.
        reductionTargets[n + 1] = write.WritableData();
        PipelineLayer& layer = layers[reducedLayers[n]];
        if (layer.enabled) {
            sources[reducedLayers[n]] = write.Data();
            layer.stamp.Start();
        }
        reductionLocks.push_back(std::move(write));
    }
    // Must run before outputEngine, which samples these buffers in the same render.
    if (!reductionBuffers.empty()) {
        ScopedLock guard(reductionEngine.Guard());
        reductionEngine.Run(sources, reductionTargets, kernel, clear);
    }

    // Without a clear, the pixels that the spans do not fully redraw need the previous picture. A
    // background covers the whole output, so the copy is skipped then.
    if (clear)
        std::memset(out.WritableData(), 0, bytes);
    else if (previous != nullptr && previous != out.Data() && !backgroundLock)
        CopyUndrawn(out.WritableData(), previous, bytes, everySourceRead);
    if (backgroundLock) {
        if (backgroundLock.Data() != out.Data())
            std::memcpy(out.WritableData(), backgroundLock.Data(), bytes);
        // Over a background the output is drawn with the nearest kernel whatever the mode; the
        // reduction above has already used the mode's own.
        kernel = RemapEngine::kNearest;
    }
    {
        RemapEngine::TargetData targets{};
        targets[0] = out.WritableData();
        ScopedLock guard(outputEngine.Guard());
        outputEngine.Run(sources, targets, kernel, clear);
    }

    reads.clear();
    reductionLocks.clear();
    output->ResetNeedsClear();
    out.Release();
    backgroundLock.Release();
    lastRender = {everySourceRead, kernel};
    return StaleResult();
}

void Pipeline::CopyUndrawn(uint8_t* out, const uint8_t* previous, size_t bytes, bool everySourceRead) const
{
    // A source that was not read leaves its pixels as they were, wherever it lies.
    if (!everySourceRead || !undrawn) {
        std::memcpy(out, previous, bytes);
        return;
    }
    for (const PixelRun& run : *undrawn) {
        // Runs count pixels of 4 bytes, so pixel 100 starts at byte 400. They ascend, so the first
        // one past the end stops the loop.
        const size_t first = static_cast<size_t>(run.first) * 4;
        if (first >= bytes)
            break;
        std::memcpy(out + first, previous + first, std::min<size_t>(size_t{run.count} * 4, bytes - first));
    }
}

// Answers for a render that would only redraw the last picture, without touching a pixel. An empty
// result tells the caller to use Render, for instance because a clear is due, a background or crop
// mask is set, the last render missed a source or the kernel differs. Neither new source content
// nor whether `output` still holds that picture is tested, so the caller has to know both.
std::optional<uint8_t> Pipeline::RepeatRender(IImageBuffer* output, int32_t mode)
{
    ScopedLock lock(mutex);
    if (output == nullptr || mode < 0 || mode >= static_cast<int32_t>(modeKernels.size()) || firstRender
        || output->NeedsClear() || background != nullptr || washed || !repeatable || !lastRender.complete
        || lastRender.kernel != modeKernels[static_cast<size_t>(mode)])
        return std::nullopt;
    if (layers.empty())
        return kNoLayers;
    // The layers a render reads, as it would have read them.
    for (size_t i = 0; i < layers.size(); ++i) {
        // Each stamp restarts as a successful read would restart it, so that repeating does not
        // make layers look stale.
        if (layers[i].enabled && layers[i].source != nullptr)
            layers[i].stamp.Start();
    }
    return StaleResult();
}

uint8_t Pipeline::StaleResult() const
{
    for (const PipelineLayer& layer : layers) {
        // One layer older than the limit is enough; an age equal to the limit still passes.
        if (layer.stamp.ElapsedMs() > staleLimitMs)
            return kStaleLayer;
    }
    return kRendered;
}

} // namespace KETA
