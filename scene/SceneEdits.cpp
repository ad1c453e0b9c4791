// How sources enter and leave a scene's slots, and the edits of one slot's
// placement. Every edit holds the edit lock, then buildLock while it changes
// the slots and rebuilds; a removed slot is deleted only once no installed
// pipeline reads it.
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "imaging/Geometry.h"
#include "scene/FrameModifierOrientation.h"
#include "scene/Scene.h"
#include "scene/SceneSourceInfo.h"

#include <algorithm>
#include <cmath>
#include <set>

using KETA::AllFinite;
using KETA::NormalizedRect;
using KETA::SourceParams;
using KETA::WholeFrame;
using SceneSourceInfo::IsCameraType;

namespace {

// With the interval below, a source has 20 × 250 ms, about five seconds, to report a size when no
// deadline cuts the wait short.
constexpr int32_t kSizeLooks = 20;
constexpr int32_t kSizeLookIntervalMs = 250;

bool IsOdd(int32_t orientation)
{
    // 170 is 10101010 in binary, so bits 1, 3, 5 and 7 are set: orientation 5 gives 170 >> 5 = 5,
    // whose lowest bit is 1, and orientation 6 gives 2, whose lowest bit is 0. The mask keeps the
    // shift within 0 to 7.
    return ((170 >> (orientation & 7)) & 1) != 0;
}

// Huge finite corners or sides can still add up to an infinite edge.
bool IsFinite(const NormalizedRect& r)
{
    // With x and width both 1e308 each field is finite, but the right edge overflows to infinity,
    // so the sums are tested too.
    return AllFinite({r.x, r.y, r.width, r.height, r.x + r.width, r.y + r.height});
}

// An edit that leaves nothing of the source on the output is not applied, nor
// one whose target is not finite.
bool IsVisible(const NormalizedRect& target)
{
    // Finiteness is tested first, so the area is computed from usable numbers only.
    return IsFinite(target) && KETA::ClampedArea(target) > 0.0;
}

// r >= 1: full width, centred vertically; else full height, centred horizontally.
NormalizedRect FullWidthOrHeight(double r, bool fullWidth)
{
    // The flag, not r, picks the side that spans the output, so one formula serves both fitting
    // and filling. For r = 2, true gives {0, 0.25, 1, 0.5}, inside the output, and false gives
    // {-0.5, 0, 2, 1}, which overflows left and right.
    if (fullWidth)
        return {0.0, 0.5 - 0.5 / r, 1.0, 1.0 / r};
    return {0.5 - 0.5 * r, 0.0, r, 1.0};
}

// The source's aspect over the output's, its sides exchanged when it lies turned.
std::optional<double> AspectRatio(const SourceParams& params, double outputAspect)
{
    const double sw = params.source.width;
    const double sh = params.source.height;
    // A source without height counts as square, which avoids the division by zero.
    const double a = sh != 0.0 ? sw / sh : 1.0;
    // A source of zero width has no usable ratio: the turned case would divide by zero, and so
    // would a full-width placement. Callers leave the placement as it is.
    if (a == 0.0)
        return std::nullopt;
    // A 16:9 source on a 16:9 output gives 1 upright, and turned 1 / (1.778 × 1.778), about 0.316.
    return IsOdd(params.orientation) ? 1.0 / (a * outputAspect) : a / outputAspect;
}

} // namespace

// Returns the largest centred rectangle of the shape w to h that fits an output of the given
// aspect, in fractions of the output. 4:3 on 16:9 gives r = 0.75 and so {0.125, 0, 0.75, 1}.
NormalizedRect Scene::AspectFit(double w, double h, double aspect)
{
    const double a = h != 0.0 ? w / h : 1.0;
    // Zero width would make r zero and the result a strip without width, so the whole output is
    // returned instead.
    if (h != 0.0 && a == 0.0)
        return {0.0, 0.0, 1.0, 1.0};
    const double r = a / aspect;
    return FullWidthOrHeight(r, r >= 1.0);
}

double Scene::Aspect() const
{
    // The cast keeps the division from truncating: 1920 by 1080 must give 1.778, not 1. An output
    // without height counts as square.
    return format.height != 0 ? static_cast<double>(format.width) / format.height : 1.0;
}

// Polls until the source reports both a width and a height, which the placement of a new source is
// computed from. It must be called without the edit lock, since it takes that lock itself and may
// sleep for seconds.
bool Scene::WaitForSourceSize(IFrameSource* source)
{
    std::optional<Clock::time_point> deadline;
    {
        // The deadline is copied under the lock and the lock released before polling, so other
        // edits of the scene can go on during the wait.
        ScopedLock edit(editLock);
        deadline = sourceWaitDeadline;
    }
    for (int32_t look = 0; look < kSizeLooks; ++look) {
        const KETA::ImageFormat size = source->GetFormat();
        if (size.width != 0 && size.height != 0)
            return true;
        // The deadline is tested after the look, so a source that already has a size is accepted
        // even when the time has run out.
        if (deadline && timing.now() >= *deadline)
            return false;
        timing.sleepMs(kSizeLookIntervalMs);
    }
    return false;
}

// Decides whether the source may enter, before anything is changed. The caller holds the edit
// lock, so the answer still holds when the slot is filled. Without a modifier no z-order is
// checked, and AddSource takes that of a default FrameModifier.
bool Scene::CheckAddSource(IFrameSource* source, const FrameModifier* modifier)
{
    const int32_t type = source->GetSourceType();
    if (modifier != nullptr) {
        const int32_t z = modifier->GetZorder();
        if (z < 0 || z >= kSlotCount) {
            Logger::Log("AddSource: invalid z-order", kLogError);
            return false;
        }
        if (id == 0 && z == kSlotCount - 1 && type != static_cast<int32_t>(FrameSourceType::Camera)) {
            Logger::Log("AddSource: highest z-order reserved for cameras on the default scene", kLogWarning);
            return false;
        }
    }
    // Outside headless mode the default scene holds one camera at a time, so a second is refused
    // whatever its z-order.
    if (!GlobalSettings::IsHeadlessMode() && id == 0 && type == static_cast<int32_t>(FrameSourceType::Camera)
        && HasCameraSourceLocked()) {
        Logger::Log("AddSource: camera already exists in the default scene", kLogWarning);
        return false;
    }
    return true;
}

// Stores the modifier with its crop bounded, then takes one of two ways: a usable layout is
// applied as given, otherwise a starting placement is computed from the frame size and the
// output's aspect. The slot is not yet among the scene's slots here.
void Scene::PlaceNewSource(FrameSourceModifier& slot, FrameModifier& values, IFrameSource* source)
{
    const KETA::ImageFormat sourceFormat = source->GetFormat();
    // The crop is bounded into the frame (a negative width counts as too large).
    FrameCrop crop = values.GetCrop();
    // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
    // On a 1920 wide frame a left edge of 2000 becomes 1919.
    crop.SetX0(std::clamp(crop.GetX0(), 0, std::max(sourceFormat.width - 1, 0)));
    crop.SetY0(std::clamp(crop.GetY0(), 0, std::max(sourceFormat.height - 1, 0)));
    // The casts turn a width of -1 into 4294967295, which is then cut to what remains: with a left
    // edge of 100 in a 1920 wide frame, 1820. A width of 0 passes unchanged and marks the source
    // as not placed below.
    if (static_cast<uint32_t>(crop.GetWidth()) > static_cast<uint32_t>(sourceFormat.width - crop.GetX0()))
        crop.SetWidth(sourceFormat.width - crop.GetX0());
    if (static_cast<uint32_t>(crop.GetHeight()) > static_cast<uint32_t>(sourceFormat.height - crop.GetY0()))
        crop.SetHeight(sourceFormat.height - crop.GetY0());
    values.SetCrop(crop);

    const FrameLayout layout = values.GetLayout();
    const NormalizedRect target{
        layout.GetX0(), layout.GetY0(), layout.GetX1() - layout.GetX0(), layout.GetY1() - layout.GetY0()};
    // A right or bottom edge of exactly 0, an empty crop or a non-finite rectangle counts as no
    // placement at all.
    const bool placed = layout.GetX1() != 0.0 && layout.GetY1() != 0.0 && crop.GetWidth() != 0
        && crop.GetHeight() != 0 && IsFinite(target);
    // The slot gets its own copy, and gets it before ApplyModifier, which is handed nothing but
    // the screen-capture flag.
    slot.SetModifier(std::make_unique<FrameModifier>(values));
    if (placed) {
        slot.ApplyModifier(source->IsScreenCapture());
        return;
    }
    // The starting placement shows the whole frame upright, whatever crop the modifier carries.
    SourceParams params;
    params.source = {0, 0, sourceFormat.width, sourceFormat.height};
    params.format = sourceFormat;
    params.orientation = 0;
    params.pixelExact = source->IsScreenCapture();
    if (GlobalSettings::IsHeadlessMode()) {
        // Headless output is covered completely, without regard to the source's aspect.
        params.target = {0.0, 0.0, 1.0, 1.0};
    } else {
        params.target = AspectFit(sourceFormat.width, sourceFormat.height, Aspect());
        // The first camera fills the fitted area; later cameras and every
        // other source start at half size in the middle.
        if (!IsCameraType(source->GetSourceType()) || HasCameraSourceLocked()) {
            // The centre stays put while both sides are halved: {0, 0, 1, 1} becomes {0.25, 0.25,
            // 0.5, 0.5}. The new camera is not in a slot yet, so it does not count itself as the
            // first one.
            NormalizedRect& t = params.target;
            t = {t.x + t.width / 4, t.y + t.height / 4, t.width / 2, t.height / 2};
        }
    }
    slot.SetSourceParams(params);
}

// Waits for a size, checks, prepares a complete slot, and only then swaps it in and rebuilds.
// False means the scene keeps the slots it had. A source already at that z-order is replaced.
bool Scene::AddSource(IFrameSource* source, const FrameModifier* modifier, bool visible)
{
    if (source == nullptr)
        return false;
    if (!WaitForSourceSize(source))
        return false;
    // Both holders are declared before the locks, so they are destroyed after the locks are
    // released, and a slot is deleted outside them.
    std::unique_ptr<FrameSourceModifier> replaced;
    std::unique_ptr<FrameSourceModifier> refused;
    ScopedLock edit(editLock);
    if (!CheckAddSource(source, modifier))
        return false;
    FrameModifier values = modifier != nullptr ? *modifier : FrameModifier();
    const int32_t z = values.GetZorder();
    auto slot = std::make_unique<FrameSourceModifier>();
    slot->SetSource(source);
    slot->SetScene(this);
    slot->SetVisible(visible);
    PlaceNewSource(*slot, values, source);

    ScopedLock build(buildLock);
    replaced = std::move(slots[z]);
    // A replacement takes over the visibility of the slot it replaces, which overrides the
    // `visible` argument.
    if (replaced)
        slot->SetVisible(replaced->IsVisible());
    slots[z] = std::move(slot);
    if (InitPipelineLocked())
        return true;
    // The installed pipeline still reads the former occupant: it goes back.
    refused = std::move(slots[z]);
    slots[z] = std::move(replaced);
    return false;
}

// If the rebuild fails, the installed pipeline would still read the slots just taken out. The
// empty one replaces it, so that the caller may delete them.
void Scene::RebuildAfterRemoval()
{
    if (!InitPipelineLocked())
        InstallEmptyPipeline();
}

void Scene::RemoveSource(uint32_t z)
{
    if (z >= kSlotCount) {
        Logger::Log("RemoveSource: invalid z-order", kLogError);
        return;
    }
    // Declared ahead of the locks, so that the slot is deleted after both are released.
    std::unique_ptr<FrameSourceModifier> removed;
    ScopedLock edit(editLock);
    ScopedLock build(buildLock);
    removed = std::move(slots[z]);
    // An empty slot still causes a rebuild, but as nothing is deleted, a failure can leave the
    // installed pipeline in place.
    if (removed)
        RebuildAfterRemoval();
    else
        InitPipelineLocked();
    if (removed)
        removed->SyncModifier();
}

// With a source, slots are matched by its id and `type` is ignored; with null, they are matched by
// type. All matches are taken out first, so one rebuild covers them.
void Scene::RemoveMatchingSources(IFrameSource* source, int32_t type)
{
    std::vector<std::unique_ptr<FrameSourceModifier>> removed;
    const std::string wanted = source != nullptr ? source->GetId() : std::string();
    ScopedLock edit(editLock);
    ScopedLock build(buildLock);
    for (auto& slot : slots) {
        if (!slot)
            continue;
        IFrameSource* held = slot->GetSource();
        const bool matches = source != nullptr ? held->GetId() == wanted : held->GetSourceType() == type;
        if (matches)
            removed.push_back(std::move(slot));
    }
    // Without a match the installed pipeline is left alone.
    if (removed.empty())
        return;
    RebuildAfterRemoval();
    for (auto& slot : removed)
        slot->SyncModifier();
}

void Scene::SetVisibility(uint32_t z, bool visible, const char* error)
{
    if (z >= kSlotCount) {
        Logger::Log(error, kLogError);
        return;
    }
    ScopedLock edit(editLock);
    // Unlike RemoveSource, an empty slot ends the call without a rebuild.
    if (!slots[z])
        return;
    ScopedLock build(buildLock);
    slots[z]->SetVisible(visible);
    InitPipelineLocked();
}

void Scene::SourceShow(uint32_t z)
{
    SetVisibility(z, true, "SourceShow: invalid z-order");
}

void Scene::SourceHide(uint32_t z)
{
    SetVisibility(z, false, "SourceHide: invalid z-order");
}

// Reads the slot's placement, hands a copy to `edit` and writes the result back, all under both
// locks so that no change in between is lost. An `edit` that returns nullopt keeps the old values,
// which are still written back and the pipeline rebuilt.
template <typename Edit> void Scene::EditPlacement(uint32_t z, const char* error, Edit edit)
{
    if (z >= kSlotCount) {
        Logger::Log(error, kLogError);
        return;
    }
    ScopedLock editing(editLock);
    if (!slots[z])
        return;
    // The compose thread places a resized screen capture again under buildLock alone.
    ScopedLock build(buildLock);
    SourceParams params = slots[z]->GetSourceParams();
    if (const std::optional<SourceParams> edited = edit(params))
        params = *edited;
    slots[z]->SetSourceParams(params);
    InitPipelineLocked();
}

void Scene::SourceFillWindow(uint32_t z)
{
    EditPlacement(
        z, "SourceFillWindow: invalid z-order", [this](SourceParams p) -> std::optional<SourceParams> {
            const std::optional<double> r = AspectRatio(p, Aspect());
            if (!r)
                return std::nullopt;
            // The source covers the output and overflows on one axis: r = 0.75 gives {0, -0.167,
            // 1, 1.333}, cut at top and bottom.
            p.target = FullWidthOrHeight(*r, *r <= 1.0);
            return p;
        });
}

void Scene::SourceFitToWindow(uint32_t z)
{
    EditPlacement(
        z, "SourceFitToWindow: invalid z-order", [this](SourceParams p) -> std::optional<SourceParams> {
            const std::optional<double> r = AspectRatio(p, Aspect());
            if (!r)
                return std::nullopt;
            // The comparison is the reverse of the filling one, so the source stays inside: r =
            // 0.75 gives {0.125, 0, 0.75, 1}.
            p.target = FullWidthOrHeight(*r, *r >= 1.0);
            return p;
        });
}

void Scene::SourceOriginalSize(uint32_t z)
{
    EditPlacement(
        z, "SourceOriginalSize: invalid z-order", [this](SourceParams p) -> std::optional<SourceParams> {
            const double w = format.width;
            const double h = format.height;
            const bool odd = IsOdd(p.orientation);
            // One source pixel takes one output pixel. On 1920 by 1080, a 960 by 540 source gives
            // {0.25, 0.25, 0.5, 0.5}; turned, it is 540 across and 960 down, so about 0.281 by
            // 0.889.
            const double across = odd ? p.source.height : p.source.width;
            const double down = odd ? p.source.width : p.source.height;
            const double tw = w != 0.0 ? across / w : 1.0;
            const double th = h != 0.0 ? down / h : 1.0;
            p.target = {0.5 - tw / 2, 0.5 - th / 2, tw, th};
            return p;
        });
}

void Scene::SourceMove(uint32_t z, double dx, double dy)
{
    EditPlacement(z, "SourceMove: invalid z-order", [dx, dy](SourceParams p) -> std::optional<SourceParams> {
        const NormalizedRect moved{p.target.x + dx, p.target.y + dy, p.target.width, p.target.height};
        // A move that would take the source off the output is refused whole, not shortened to the
        // edge.
        if (!IsVisible(moved))
            return std::nullopt;
        p.target = moved;
        return p;
    });
}

void Scene::SourceCrop(uint32_t z, double x0, double y0, double x1, double y1)
{
    EditPlacement(z, "SourceCrop: invalid z-order", [=](SourceParams p) -> std::optional<SourceParams> {
        // Tested before clamping, because std::clamp passes NaN through and would turn an infinite
        // edge into a valid one.
        if (!AllFinite({x0, y0, x1, y1}))
            return std::nullopt;
        const double left = std::clamp(x0, 0.0, 1.0);
        const double top = std::clamp(y0, 0.0, 1.0);
        const double right = std::clamp(x1, 0.0, 1.0);
        const double bottom = std::clamp(y1, 0.0, 1.0);
        // The edges are fractions of the output, not of the source: -0.2 to 0.6 across becomes a
        // window starting at 0 and 0.6 wide.
        return KETA::ClipSourceToWindow(p, {left, top, right - left, bottom - top});
    });
}

void Scene::SourceUncrop(uint32_t z)
{
    EditPlacement(z, "SourceUncrop: invalid z-order", [](SourceParams p) -> std::optional<SourceParams> {
        // The transform that places the cropped part is applied to the whole frame, which tells
        // where the full picture would lie at the present scale. Clipping to that rectangle brings
        // the hidden parts back.
        const NormalizedRect whole = KETA::TransformRect(KETA::GetSourceTransform(p), WholeFrame(p));
        if (!AllFinite({whole.x, whole.y, whole.width, whole.height}))
            return std::nullopt;
        return KETA::ClipSourceToWindow(p, whole);
    });
}

void Scene::SourceResize(uint32_t z, double dw)
{
    EditPlacement(z, "SourceResize: invalid z-order", [dw](SourceParams p) -> std::optional<SourceParams> {
        const NormalizedRect& t = p.target;
        // Written as a negated conjunction so that NaN is refused too. The positive width also
        // makes the division below valid.
        if (!(t.height > 0.0 && t.width > 0.0 && t.width + dw > 0.0))
            return std::nullopt;
        const double dh = t.height * dw / t.width;
        if (!(t.height + dh > 0.0))
            return std::nullopt;
        // The height changes in proportion and the centre stays: {0.25, 0.3, 0.5, 0.4} with dw =
        // 0.1 gives dh = 0.08 and {0.2, 0.26, 0.6, 0.48}.
        const NormalizedRect resized{t.x - dw / 2, t.y - dh / 2, t.width + dw, t.height + dh};
        if (!IsVisible(resized))
            return std::nullopt;
        p.target = resized;
        return p;
    });
}

std::optional<SourceParams> Scene::QuarterTurn(SourceParams p, const std::array<int32_t, 8>& turn) const
{
    // The rectangle keeps its size in output pixels with its sides exchanged.
    const double a = Aspect();
    const NormalizedRect& t = p.target;
    // Fractions of width and height differ in pixels, hence the aspect. On 1920 by 1080 a full
    // target becomes 0.5625 by 1.778, that is 1080 by 1920 pixels, around the same centre.
    const double w = t.height / a;
    const double h = a * t.width;
    const NormalizedRect turned{t.x + (t.width - w) / 2, t.y + (t.height - h) / 2, w, h};
    if (!IsVisible(turned))
        return std::nullopt;
    p.target = turned;
    // Set only after the turned rectangle is accepted, so target and orientation change together
    // or not at all.
    p.orientation = FrameModifierOrientation::After(turn, p.orientation);
    return p;
}

void Scene::SourceRotateCW(uint32_t z)
{
    EditPlacement(z, "SourceRotateCW: invalid z-order",
        [this](SourceParams p) { return QuarterTurn(p, FrameModifierOrientation::kRotateClockwise); });
}

void Scene::SourceRotateCCW(uint32_t z)
{
    EditPlacement(z, "SourceRotateCCW: invalid z-order",
        [this](SourceParams p) { return QuarterTurn(p, FrameModifierOrientation::kRotateCounterClockwise); });
}

void Scene::SourceFlipH(uint32_t z)
{
    // A flip changes the orientation alone and leaves the target where it is, so no visibility
    // test is needed.
    EditPlacement(z, "SourceFlipH: invalid z-order", [](SourceParams p) -> std::optional<SourceParams> {
        p.orientation
            = FrameModifierOrientation::After(FrameModifierOrientation::kFlipHorizontally, p.orientation);
        return p;
    });
}

void Scene::SourceFlipV(uint32_t z)
{
    EditPlacement(z, "SourceFlipV: invalid z-order", [](SourceParams p) -> std::optional<SourceParams> {
        p.orientation
            = FrameModifierOrientation::After(FrameModifierOrientation::kFlipVertically, p.orientation);
        return p;
    });
}

// The list holds the new z-order of each occupied slot, in ascending order of the present slots.
// With slots 0, 2 and 5 occupied, {2, 0, 1} moves 0 to 2, 2 to 0 and 5 to 1. Everything is checked
// before the first move, so a refused list changes nothing.
bool Scene::RearrangeZorder(const std::list<int32_t>* zorders)
{
    if (zorders == nullptr) {
        Logger::Log("Scene::RearrangeZorder: invalid input", kLogError);
        return false;
    }
    if (zorders->empty()) {
        Logger::Log("Scene::RearrangeZorder: no input", kLogError);
        return false;
    }
    ScopedLock edit(editLock);
    const auto occupied
        = std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s != nullptr; });
    if (static_cast<int64_t>(zorders->size()) != occupied) {
        Logger::Log("Scene::RearrangeZorder: input size doesn't match number of sources", kLogError);
        return false;
    }
    std::set<int32_t> seen;
    for (int32_t z : *zorders) {
        // The cast makes a negative z-order a large number, so one comparison covers both ends.
        if (static_cast<uint32_t>(z) >= kSlotCount) {
            Logger::Log("Scene::RearrangeZorder: input out of range", kLogError);
            return false;
        }
        if (!seen.insert(z).second) {
            Logger::Log("Scene::RearrangeZorder: duplicate input", kLogError);
            return false;
        }
    }
    // The default scene's top slot takes maker cameras only, as AddSource keeps it.
    if (id == 0) {
        // Pairs list entries with occupied slots in the same order as the move below; the two
        // walks must stay alike.
        auto next = zorders->begin();
        for (const auto& slot : slots) {
            if (!slot)
                continue;
            if (*next == kSlotCount - 1
                && slot->GetSource()->GetSourceType() != static_cast<int32_t>(FrameSourceType::Camera)) {
                Logger::Log("Scene::RearrangeZorder: input out of range", kLogError);
                return false;
            }
            ++next;
        }
    }
    ScopedLock build(buildLock);
    // All slots are emptied before any is refilled; otherwise exchanging 0 and 1 would overwrite a
    // source that has not moved yet.
    std::vector<std::unique_ptr<FrameSourceModifier>> taken;
    for (auto& slot : slots) {
        if (slot)
            taken.push_back(std::move(slot));
    }
    auto next = zorders->begin();
    for (auto& slot : taken) {
        FrameModifier* modifier = slot->GetModifier(true);
        // The stored z-order must follow the slot index, or the modifier would name the old place.
        if (modifier != nullptr)
            modifier->SetZorder(*next);
        slots[*next] = std::move(slot);
        ++next;
    }
    // Nothing was deleted, so a failed rebuild leaves a pipeline that reads live slots.
    InitPipelineLocked();
    return true;
}
