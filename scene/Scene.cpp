// The scene's life, its accessors and lookups, and its picture settings.
#include "scene/Scene.h"

#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "imaging/StatusPictures.h"
#include "scene/SceneSourceInfo.h"

#include <algorithm>

using KETA::ColorTable;
using SceneSourceInfo::IsCameraType;

namespace {

// The scaled picture setting, limited to what a colour table takes.
double Scaled(int32_t value, double scale)
{
    // A value of 50 at scale 0.01 gives 0.5, while 250 would give 2.5 and is held at 1.0.
    return std::clamp(value * scale, -1.0, 1.0);
}

} // namespace

// `fpsStamp` reads the member `timing`, which is declared earlier and so already initialised; the
// parameter has been moved from by then. An empty `compiler` selects Pipeline::Compile.
Scene::Scene(SceneTiming timing_, Compiler compiler)
    : timing(std::move(timing_))
    , compile(compiler
              ? std::move(compiler)
              : [](KETA::Pipeline& pipeline,
                    const KETA::ImageFormat& outputFormat) { return pipeline.Compile(outputFormat); })
    , fpsStamp(timing.now())
{
    previewStreamer.SetKind(StreamerKind::ScenePreview);
    previewStreamer.SetSource(this);
    statusFrame = StatusPictures::Show(
        GlobalSettings::IsHeadlessMode() ? Frame::StatusImage::NoDevice : Frame::StatusImage::Default);
    Logger::Log("scene instantiated", kLogDebug);
}

// Tears down in order of dependence: first the streamer that holds a pointer to this scene, then
// the compose thread, then the composition, and only then the slots.
Scene::~Scene()
{
    previewStreamer.Stop();
    previewStreamer.SetSource(nullptr);
    Stop();
    {
        ScopedLock build(buildLock);
        ScopedLock render(renderLock);
        // The composition holds raw pointers to the slots' modifiers, so it must go before they
        // are destroyed below.
        current = Composition();
    }
    for (auto& slot : slots) {
        if (slot)
            slot->SyncModifier();
        slot.reset();
    }
    output.Close();
    Logger::Log("scene " + std::to_string(id) + " destroyed", kLogDebug);
}

void Scene::SetSceneId(int32_t value)
{
    id = value;
    previewStreamer.SetId(std::to_string(value));
}

void Scene::ReleaseStreamRef()
{
    int32_t refs = streamRefs;
    // A failed exchange reloads `refs`, and the loop ends at zero, so a surplus release leaves the
    // count at 0 instead of making it negative.
    while (refs > 0 && !streamRefs.compare_exchange_weak(refs, refs - 1)) {}
}

bool Scene::HasWifiCamera()
{
    // Read by the App streamer's thread while edits change the slots.
    ScopedLock build(buildLock);
    // Slots change only with both locks held, so buildLock alone is enough to read them.
    ReadingUnder(buildLock, editLock);
    return std::any_of(slots.begin(), slots.end(), [](const auto& slot) {
        return slot && slot->GetSource()->GetSourceType() == static_cast<int32_t>(FrameSourceType::Camera)
            && SceneSourceInfo::IsWifiCamera(slot->GetSource());
    });
}

std::string Scene::GetName() const
{
    ScopedLock edit(editLock);
    return name;
}

void Scene::SetName(const std::string& value)
{
    ScopedLock edit(editLock);
    name = value;
}

bool Scene::IsIdle() const
{
    return !GlobalSettings::IsHeadlessMode() && streamRefs == 0 && !mainPreview;
}

int32_t Scene::GetFps()
{
    return IsIdle() ? 1 : GlobalSettings::GetStreamFps();
}

int32_t Scene::GetSourceCount()
{
    ScopedLock edit(editLock);
    return static_cast<int32_t>(
        std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s != nullptr; }));
}

bool Scene::HasSources()
{
    ScopedLock edit(editLock);
    return HasSourcesLocked();
}

bool Scene::HasSourcesLocked() const
{
    return std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s != nullptr; });
}

FrameSourceModifier* Scene::GetLayout(uint32_t z)
{
    // A negative number passed as `z` turns into a huge unsigned one and is caught here too.
    if (z >= kSlotCount) {
        Logger::Log("GetLayout: invalid z-order", kLogError);
        return nullptr;
    }
    ScopedLock edit(editLock);
    // The lock covers the lookup only. The scene keeps ownership, so the pointer is good only
    // until the slot is emptied or replaced.
    return slots[z].get();
}

void Scene::VisitSources(const std::function<void(uint32_t z, FrameSourceModifier& slot)>& visit)
{
    ScopedLock edit(editLock);
    for (uint32_t z = 0; z < kSlotCount; ++z) {
        // `visit` runs with editLock held, so a slow one holds up the edits.
        if (slots[z])
            visit(z, *slots[z]);
    }
}

bool Scene::HasSource(IFrameSource* source)
{
    if (source == nullptr)
        return false;
    // Matching goes by id, not by address: two source objects with the same id count as the same
    // source.
    const std::string wanted = source->GetId();
    ScopedLock edit(editLock);
    return std::any_of(slots.begin(), slots.end(),
        [&](const auto& slot) { return slot && slot->GetSource()->GetId() == wanted; });
}

bool Scene::HasCameraSource()
{
    ScopedLock edit(editLock);
    return HasCameraSourceLocked();
}

bool Scene::HasCameraSourceLocked() const
{
    return std::any_of(slots.begin(), slots.end(),
        [](const auto& slot) { return slot && IsCameraType(slot->GetSource()->GetSourceType()); });
}

void Scene::SetBrightness(int32_t value)
{
    brightness = value;
    ApplyPictureSettings();
}

void Scene::SetContrast(int32_t value)
{
    contrast = value;
    ApplyPictureSettings();
}

void Scene::SetSaturation(int32_t value)
{
    saturation = value;
    ApplyPictureSettings();
}

void Scene::SetHue(int32_t value)
{
    hue = value;
    ApplyPictureSettings();
}

// Stores all four values before applying them, so that one table is built instead of up to four.
void Scene::SetPictureSettings(
    int32_t brightnessValue, int32_t contrastValue, int32_t saturationValue, int32_t hueValue)
{
    brightness = brightnessValue;
    contrast = contrastValue;
    saturation = saturationValue;
    hue = hueValue;
    ApplyPictureSettings();
}

// Works in three steps: look under buildLock whether the present table fits, build a new one if
// not, then take buildLock again to install it.
void Scene::ApplyPictureSettings()
{
    // While headless the values are only kept; the composition keeps what it had.
    if (GlobalSettings::IsHeadlessMode())
        return;
    // Held to the end, so that calls from several threads take turns. Each reads the settings only
    // once it has the lock, so the last to run installs the latest values.
    ScopedLock edit(editLock);
    const PictureValues values = ScaledSettings();
    std::shared_ptr<const ColorTable> table;
    bool shared = false;
    {
        ScopedLock build(buildLock);
        shared = HasTableFor(values);
        table = colorTable;
    }
    // The build runs outside buildLock and renderLock: the composition
    // goes on meanwhile.
    if (!shared)
        table = BuildTable(values);
    ScopedLock build(buildLock);
    // `current` is swapped with both locks held, so buildLock alone keeps the pipeline in place
    // here.
    ReadingUnder(buildLock, renderLock);
    colorTable = table;
    // Without a pipeline the table is still kept in `colorTable`.
    if (current.pipeline)
        current.pipeline->SetColorTable(table);
    colorActive = table != nullptr;
}

// The shared pointer keeps the table alive for the caller even when a later setting replaces it.
std::shared_ptr<const ColorTable> Scene::GetColorTable()
{
    ScopedLock build(buildLock);
    return colorTable;
}

Scene::PictureValues Scene::ScaledSettings() const
{
    // Hue has its own scale: 90 gives 0.5 and 180 the full 1.0, whereas the other three reach 1.0
    // at 100.
    return {
        Scaled(brightness, 0.01), Scaled(contrast, 0.01), Scaled(saturation, 0.01), Scaled(hue, 1.0 / 180.0)};
}

bool Scene::HasTableFor(const PictureValues& values) const
{
    // All zeros are represented by having no table, so a null one counts as a match and nothing is
    // built.
    if (values.IsZero())
        return colorTable == nullptr;
    return colorTable
        && colorTable->IsBuiltFor(values.brightness, values.contrast, values.saturation, values.hue);
}

std::shared_ptr<const ColorTable> Scene::BuildTable(const PictureValues& values)
{
    // Null tells the pipeline not to recolour, and it also clears `colorActive` in
    // ApplyPictureSettings.
    if (values.IsZero())
        return nullptr;
    return std::make_shared<const ColorTable>(
        values.brightness, values.contrast, values.saturation, values.hue);
}

void Scene::SetSourceWaitDeadline(std::optional<Clock::time_point> deadline)
{
    ScopedLock edit(editLock);
    sourceWaitDeadline = deadline;
}
