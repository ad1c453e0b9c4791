// A scene turned into pixels: its output and channel, the pipeline built from
// its visible slots (or its status image), crop mode, and the compose thread
// that writes every new composition into the channel at the scene's pace.
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "imaging/Geometry.h"
#include "imaging/ImageBounds.h"
#include "imaging/RemapEngine.h"
#include "imaging/WorkerPool.h"
#include "scene/Scene.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

using KETA::ImageFormat;
using KETA::NormalizedRect;
using KETA::Pipeline;
using KETA::SourceParams;
using KETA::WholeFrame;
using namespace std::chrono_literals;

namespace {

constexpr auto kErrorRepeatInterval = 10s;
constexpr int32_t kIdleSleepMs = 100;
constexpr int32_t kIdleSleeps = 10;
constexpr auto kSizePoll = 20ms;
constexpr int32_t kSizePolls = 10;
constexpr int32_t kCropLayerZorder = -2;

const char* AddSourceError(int32_t code)
{
    switch (code) {
    case Pipeline::kInvalidSourceRect:
        return "InitPipeline: invalid source rectangle";
    case Pipeline::kInvalidZOrder:
        return "InitPipeline: invalid z-order";
    case Pipeline::kInvalidTarget:
        return "InitPipeline: invalid target rectangle";
    default:
        return "InitPipeline: error adding source";
    }
}

// The columns (or rows) from floor(start * size) for ceil(extent * size),
// clamped to 0 .. size; a value that is not a number counts as 0.
std::pair<int64_t, int64_t> Span(double start, double extent, int64_t size)
{
    const double first = std::floor(start * size);
    return {KETA::ClampToInteger(first, size), KETA::ClampToInteger(first + std::ceil(extent * size), size)};
}

// A screen capture placed at `placed` is placed again once its source has another width or height.
bool Resized(const ImageFormat& placed, const ImageFormat& now)
{
    return placed.width != now.width || placed.height != now.height;
}

// Placed at the whole frame of size `size`; bytes per pixel, orientation,
// target and pixelExact stay.
void PlaceAtSize(FrameSourceModifier& slot, const ImageFormat& size)
{
    SourceParams params = slot.GetSourceParams();
    params.source = {0, 0, size.width, size.height};
    params.format.stride = size.stride;
    params.format.width = size.width;
    params.format.height = size.height;
    slot.SetSourceParams(params);
}

} // namespace

bool Scene::InitOutput()
{
    format.bytesPerPixel = 4;
    format.stride = format.width * 4;
    if (!KETA::IsWithinSideBound(format.width, format.height))
        return false;
    const bool created = output.Create(id, format);
    auto crop = std::make_unique<Frame>();
    crop->CopyFrom(output.OwnFrame());
    cropFrame = std::move(crop);
    return created;
}

bool Scene::InitPipeline()
{
    ScopedLock edit(editLock);
    ScopedLock build(buildLock);
    return InitPipelineLocked();
}

bool Scene::InitPipelineLocked()
{
    if (output.OwnFrame() == nullptr)
        return false;
    Composition next;
    next.pipeline = std::make_unique<Pipeline>();
    Logger::Log(next.pipeline->IsSimdEnabled() ? "Scene::InitPipeline: SIMD optimization enabled"
                                               : "Scene::InitPipeline: SIMD optimization disabled",
        kLogInfo);
    if (HasSourcesLocked())
        AddLayers(next);
    else
        AddStatusLayer(*next.pipeline);
    visibleSlots = static_cast<int32_t>(
        std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s && s->IsVisible(); }));
    int32_t code = 0;
    try {
        code = compile(*next.pipeline, *output.GetFormat());
    } catch (const char* text) {
        LogBuildError(text);
        return false;
    } catch (const std::exception& error) {
        LogBuildError(std::string("InitPipeline: ") + error.what());
        return false;
    }
    if (code != 0) {
        LogBuildError("InitPipeline: pipeline compile error");
        return false;
    }
    if (!GlobalSettings::IsHeadlessMode()) {
        const PictureValues values = ScaledSettings();
        if (!HasTableFor(values))
            colorTable = BuildTable(values);
        next.pipeline->SetColorTable(colorTable);
    }
    next.read = ReadLayers(*next.pipeline, next.layers);
    PrepareCrop(next);
    Install(std::move(next));
    return true;
}

std::vector<FrameSourceModifier*> Scene::ReadLayers(
    Pipeline& pipeline, const std::vector<FrameSourceModifier*>& layers)
{
    std::vector<FrameSourceModifier*> read;
    for (const KETA::PipelineLayer& layer : pipeline.GetLayers()) {
        const auto slot = std::find(layers.begin(), layers.end(), layer.source);
        if (layer.enabled && slot != layers.end() && std::find(read.begin(), read.end(), *slot) == read.end())
            read.push_back(*slot);
    }
    return read;
}

void Scene::AddLayers(Composition& next)
{
    bool watermarkPlaced = false;
    for (int32_t z = 0; z < kSlotCount; ++z) {
        FrameSourceModifier* slot = slots[z].get();
        if (slot == nullptr || !slot->IsVisible())
            continue;
        SourceParams params = slot->GetSourceParams();
        int32_t zOrder = z;
        // The first watermark is blended over everything.
        if (!watermarkPlaced && slot->GetSource()->IsWatermark()) {
            zOrder = -1;
            watermarkPlaced = true;
        }
        if (!CanDraw(params))
            continue;
        const int32_t code = next.pipeline->AddSource(slot, params, zOrder);
        if (code == Pipeline::kAdded) {
            next.layers.push_back(slot);
            continue;
        }
        LogBuildError(AddSourceError(code));
        // No render reads a layer that is not there: nothing else would place it again.
        IFrameSource* source = slot->GetSource();
        if (code == Pipeline::kFormatMismatch && source->IsScreenCapture()
            && Resized(params.format, source->GetFormat()))
            next.leftOut = true;
    }
}

bool Scene::CanDraw(const SourceParams& params)
{
    // A layer that the compile could not sample would fail the whole scene.
    try {
        KETA::RemapEngine::CheckSourceFormat(params.format, KETA::RemapEngine::kBilinearStrideLimit);
    } catch (const char* text) {
        LogBuildError(text);
        return false;
    }
    return true;
}

void Scene::AddStatusLayer(Pipeline& next)
{
    SourceParams params;
    params.format = *statusFrame->GetFormat();
    params.source = WholeFrame(params);
    params.orientation = 0;
    params.pixelExact = false;
    params.target = GlobalSettings::IsHeadlessMode()
        ? NormalizedRect{0.0, 0.0, 1.0, 1.0}
        : AspectFit(params.format.width, params.format.height, Aspect());
    if (!CanDraw(params))
        return;
    const int32_t code = next.AddSource(statusFrame.get(), params, 0);
    if (code != Pipeline::kAdded)
        LogBuildError(AddSourceError(code));
}

void Scene::PrepareCrop(Composition& next)
{
    if (!cropMode)
        return;
    ReadingUnder(buildLock, renderLock);
    // The crop follows its source to wherever a rearrangement put it.
    for (int32_t z = 0; z < kSlotCount; ++z) {
        if (slots[z].get() != current.cropSlot || current.cropSlot == nullptr)
            continue;
        try {
            next.cropPipeline = MakeCropPipeline(*slots[z]);
        } catch (const char* text) {
            Logger::Log(text, kLogError);
            return;
        }
        next.cropSlot = slots[z].get();
        next.cropZorder = z;
        return;
    }
}

std::unique_ptr<Pipeline> Scene::MakeCropPipeline(FrameSourceModifier& slot)
{
    const SourceParams placed = slot.GetSourceParams();
    SourceParams whole = placed;
    whole.source = WholeFrame(placed);
    whole.target = KETA::TransformRect(KETA::GetSourceTransform(placed), whole.source);
    auto crop = std::make_unique<Pipeline>();
    crop->SetBackground(output.OwnFrame());
    crop->AppendLayer(&slot, whole, kCropLayerZorder, false);
    if (crop->Compile(*cropFrame->GetFormat()) != 0)
        throw "Scene::EnableCropMode: unable to compile";
    std::vector<uint32_t> mask;
    BuildCropMask(mask, placed, *cropFrame->GetFormat());
    crop->SetCropMask(std::move(mask));
    return crop;
}

void Scene::Install(Composition next)
{
    const int32_t layers = static_cast<int32_t>(next.layers.size());
    const bool colored = next.pipeline && !GlobalSettings::IsHeadlessMode() && colorTable != nullptr;
    ScopedLock render(renderLock);
    if (!next.cropPipeline)
        cropMode = false;
    // The pipelines replaced here are deleted under renderLock, before any
    // slot they read can go.
    current = std::move(next);
    ++compositionNumber;
    layerCount = layers;
    colorActive = colored;
}

void Scene::InstallEmptyPipeline()
{
    Composition empty;
    empty.pipeline = std::make_unique<Pipeline>();
    try {
        empty.pipeline->Compile(*output.GetFormat());
    } catch (const char* text) {
        Logger::Log(text, kLogError);
    }
    Install(std::move(empty));
}

void Scene::LogBuildError(const std::string& text)
{
    // A rebuild that keeps failing the same way says so once in a while.
    const Clock::time_point now = timing.now();
    auto [entry, added] = errorLogged.try_emplace(text, now);
    if (!added && now - entry->second < kErrorRepeatInterval)
        return;
    entry->second = now;
    Logger::Log(text, kLogError);
}

void Scene::EnableCropMode(bool on, int32_t z)
{
    ScopedLock edit(editLock);
    ScopedLock build(buildLock);
    if (!on) {
        TurnCropModeOff();
        return;
    }
    if (z < 0 || z >= kSlotCount || !slots[z]) {
        Logger::Log("Scene::EnableCropMode: invalid source", kLogWarning);
        TurnCropModeOff();
        return;
    }
    std::unique_ptr<Pipeline> crop;
    try {
        crop = MakeCropPipeline(*slots[z]);
    } catch (const char* text) {
        Logger::Log(text, kLogError);
        TurnCropModeOff();
        return;
    }
    ScopedLock render(renderLock);
    current.cropPipeline = std::move(crop);
    current.cropSlot = slots[z].get();
    current.cropZorder = z;
    ++compositionNumber;
    cropMode = true;
}

void Scene::TurnCropModeOff()
{
    ScopedLock render(renderLock);
    cropMode = false;
    current.cropPipeline.reset();
    current.cropSlot = nullptr;
    ++compositionNumber;
}

void Scene::BuildCropMask(std::vector<uint32_t>& mask, const SourceParams& params, const ImageFormat& output)
{
    mask.clear();
    const int64_t w = output.width;
    const int64_t h = output.height;
    const int64_t s = output.stride / 4;
    const NormalizedRect outer = KETA::TransformRect(KETA::GetSourceTransform(params), WholeFrame(params));
    const NormalizedRect& inner = params.target;
    const auto [ox0, ox1] = Span(outer.x, outer.width, w);
    const auto [oy0, oy1] = Span(outer.y, outer.height, h);
    const auto [ix0, ix1] = Span(inner.x, inner.width, w);
    const auto [iy0, iy1] = Span(inner.y, inner.height, h);
    if ((ox1 - ox0) * (oy1 - oy0) == (ix1 - ix0) * (iy1 - iy0))
        return;
    for (int64_t y = oy0; y < oy1; ++y) {
        for (int64_t x = ox0; x < ox1; ++x) {
            if (x >= ix0 && x < ix1 && y >= iy0 && y < iy1)
                continue;
            mask.push_back(static_cast<uint32_t>(y * s + x));
        }
    }
}

void Scene::Start()
{
    ScopedLock run(runLock);
    if (running)
        return;
    {
        ScopedLock edit(editLock);
        ScopedLock build(buildLock);
        TurnCropModeOff();
        output.Reset(ReadersDone());
        InitPipelineLocked();
    }
    running = true;
    composeThread = std::thread(&Scene::ComposeThread, this);
}

void Scene::Stop()
{
    ScopedLock run(runLock);
    if (!running)
        return;
    running = false;
    if (composeThread.joinable())
        composeThread.join();
    output.Reset(ReadersDone());
    statusComposing = StatusScreen::None;
    statusLast = StatusScreen::None;
}

bool Scene::SkipsRender()
{
    // One layer read for new frames only: without a new frame the render would
    // draw nothing, so it is not run (a peek, which still counts as a pull).
    if (cropMode || current.layers.size() != 1 || layerCount != 1)
        return false;
    FrameSourceModifier* only = current.layers.front();
    return only->ReadsOnlyNew() && !only->HasNewFrame();
}

uint8_t Scene::Render(int32_t mode)
{
    // Crop mode draws the composition again over itself: it is kept apart from the channel.
    const uint8_t* previous = output.BeginComposition(cropMode && current.cropPipeline);
    struct Ended {
        SceneOutput& drawn;
        ~Ended() { drawn.EndComposition(); }
    } ended{output};
    uint8_t result = current.pipeline->Render(&output, mode, previous);
    if (!colorActive)
        return result;
    bool failed = false;
    for (FrameSourceModifier* slot : current.layers)
        failed = slot->TakeNewLockFailure() || failed;
    if (failed) {
        // The colour pass would recolour the undrawn pixels again at every
        // render: clear them once, and recolouring the clear colour changes nothing.
        output.SetNeedsClear();
        result = current.pipeline->Render(&output, mode);
        for (FrameSourceModifier* slot : current.layers)
            slot->TakeNewLockFailure();
    }
    return result;
}

std::optional<uint8_t> Scene::Repeat(int32_t mode)
{
    // Every layer read shows the frame it showed, and the pipeline would draw
    // the same again over its last output: that output is this composition too.
    if (!repeatable || repeatableComposition != compositionNumber || cropMode)
        return std::nullopt;
    for (FrameSourceModifier* slot : current.read) {
        if (!slot->ShowsLastRead())
            return std::nullopt;
    }
    const std::optional<uint8_t> result = current.pipeline->RepeatRender(&output, mode);
    if (result) {
        for (FrameSourceModifier* slot : current.read)
            slot->NoteRepeatedRead();
    }
    return result;
}

bool Scene::Compose(int32_t mode, uint8_t& result)
{
    for (FrameSourceModifier* slot : current.layers) {
        // A still picture is drawn only by a clearing render.
        if (slot->StillPictureChanged())
            output.SetNeedsClear();
    }
    // Asked at every compose, so that a changed composition's standing counts
    // its repeats too; the whole compose runs alone or helped.
    std::optional<KETA::WorkerPool::Alone> alone;
    if (!help.Wanted(compositionNumber))
        alone.emplace();
    if (const std::optional<uint8_t> repeated = Repeat(mode)) {
        result = *repeated;
        output.PublishLast();
        return true;
    }
    repeatable = false;
    return alone ? DrawJudged(mode, result) : DrawAndPublish(mode, result);
}

bool Scene::DrawJudged(int32_t mode, uint8_t& result)
{
    // A slot's first write costs the page faults of its memory, which tell
    // nothing of what drawing costs.
    if (output.NextSlotIsNew())
        return DrawAndPublish(mode, result);
    const Clock::duration frameTime = FrameTime(GetFps());
    const std::chrono::nanoseconds start = timing.cpuTime();
    const bool published = DrawAndPublish(mode, result);
    help.Composed(timing.cpuTime() - start, frameTime);
    return published;
}

bool Scene::DrawAndPublish(int32_t mode, uint8_t& result)
{
    result = Render(mode);
    if (cropMode && current.cropPipeline) {
        current.cropPipeline->Render(cropFrame.get(), 0);
        output.PublishCopy(*cropFrame);
        return true;
    }
    // A scene without sources, or with all sources hidden, is written at every pass.
    if (!frameUpdated && layerCount != 0)
        return false;
    output.PublishLast();
    repeatable = result == Pipeline::kRendered || result == Pipeline::kNoLayers;
    repeatableComposition = compositionNumber;
    return true;
}

bool Scene::ComposeFrame()
{
    uint8_t result = 0;
    bool published = false;
    bool leftOut = false;
    {
        ScopedLock render(renderLock);
        if (!current.pipeline || output.OwnFrame() == nullptr)
            return false;
        if (output.NextSlotHeld(timing.now))
            return false;
        leftOut = current.leftOut;
        statusComposing = StatusScreen::None;
        if (SkipsRender()) {
            // Nothing new to draw, but the status the peek found is this pass's.
            statusLast = statusComposing.load();
        } else {
            frameUpdated = false;
            try {
                published = Compose(IsIdle() ? 1 : 0, result);
            } catch (const char* text) {
                Logger::Log(text, kLogError);
                repeatable = false;
            } catch (const std::exception& error) {
                Logger::Log(std::string("Scene::ComposeFrame: ") + error.what(), kLogError);
                repeatable = false;
            }
            statusLast = statusComposing.load();
        }
    }
    if (result != 0 || leftOut || replacing)
        RebuildAfterProblem(result, leftOut);
    return published;
}

void Scene::RebuildAfterProblem(uint8_t result, bool leftOut)
{
    // Nothing visible to draw is the scene's state, not a problem to rebuild for.
    if (!replacing && !leftOut && result == Pipeline::kNoLayers && visibleSlots == 0)
        return;
    ScopedLock build(buildLock);
    ReadingUnder(buildLock, editLock);
    replacing = !ReplaceResizedScreenCaptures(!replacing);
    if (!replacing)
        InitPipelineLocked();
}

bool Scene::ReplaceResizedScreenCaptures(bool start)
{
    // Each screen capture resized when the re-placement starts is placed again
    // once two looks a poll apart agree on a size, or after the last poll;
    // a look that finds it without any size (restarted) waits for one.
    // The looks are taken at the composes that come, so that no command waits
    // for the size to settle.
    const Clock::time_point now = timing.now();
    bool placed = true;
    for (auto& slot : slots) {
        if (!slot || !slot->GetSource()->IsScreenCapture())
            continue;
        IFrameSource* source = slot->GetSource();
        std::optional<FrameSourceModifier::SizeLook>& look = slot->ResizeLook();
        if (start) {
            const ImageFormat seen = source->GetFormat();
            look.reset();
            if (Resized(slot->GetSourceParams().format, seen))
                look = FrameSourceModifier::SizeLook{seen, now, 0};
            placed = placed && !look;
            continue;
        }
        if (!look)
            continue;
        if (now - look->at < kSizePoll) {
            placed = false;
            continue;
        }
        const ImageFormat again = source->GetFormat();
        // A restarted stream has no size until its next frame: a placement at
        // none would be refused at every build, and nothing would place it again.
        const bool sized = again.width > 0 && again.height > 0;
        if (!sized || (again != look->seen && ++look->polls < kSizePolls)) {
            look->seen = again;
            look->at = now;
            placed = false;
            continue;
        }
        PlaceAtSize(*slot, again);
        look.reset();
    }
    return placed;
}

void Scene::ComposeThread()
{
    try {
        while (running) {
            const Clock::time_point stamp = timing.now();
            while (!ComposeFrame()) {
                if (!running)
                    return;
                timing.sleepMs(1);
            }
            if (!running)
                return;
            LogFps();
            const int32_t fps = GetFps();
            if (fps == 1) {
                for (int32_t i = 0; i < kIdleSleeps; ++i) {
                    timing.sleepMs(kIdleSleepMs);
                    if (!running)
                        return;
                }
            } else {
                timing.sleepUntil(stamp + FrameTime(fps));
            }
        }
    } catch (const std::exception& error) {
        Logger::Log(std::string("Scene::ComposeThread: ") + error.what(), kLogError);
    } catch (...) {
        Logger::Log("Scene::ComposeThread: composition failed", kLogError);
    }
}

Scene::Clock::time_point Scene::ReadersDone() const
{
    // A reader finds a whole frame when it copies one in the time the scene
    // takes to write ten; watched, the scene writes at the stream frame rate.
    return timing.now() + SharedMemFrameChannel::kSlotCount * FrameTime(GlobalSettings::GetStreamFps());
}

Scene::Clock::duration Scene::FrameTime(int32_t fps)
{
    return std::chrono::milliseconds(1000 / std::max(fps, 1));
}

void Scene::LogFps()
{
    ++fpsCount;
    const Clock::time_point now = timing.now();
    if (now - fpsStamp <= 1000ms)
        return;
    Logger::Log(
        "Scene::LogFps: scene (" + std::to_string(id) + ") fps: " + std::to_string(fpsCount), kLogInfo);
    fpsCount = 0;
    fpsStamp = now;
}
