// One composed video output: up to 32 frame sources in slots numbered by
// z-order, composed by the scene's own thread into the shared-memory frame
// channel that the plug-ins read. Owned by the SceneManager; the scene owns its
// slots but never its sources.
#pragma once

#include "imaging/ColorTable.h"
#include "imaging/Frame.h"
#include "imaging/IFrameSource.h"
#include "imaging/Pipeline.h"
#include "platform/Mutex.h"
#include "scene/FrameModifier.h"
#include "scene/FrameSourceModifier.h"
#include "scene/IStreamedScene.h"
#include "scene/RenderHelp.h"
#include "scene/SceneOutput.h"
#include "scene/SceneTiming.h"
#include "scene/StatusScreen.h"
#include "scene/Streamer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class Scene final : public IStreamedScene {
public:
    static constexpr int32_t kSlotCount = 32;
    using Slots = std::array<std::unique_ptr<FrameSourceModifier>, kSlotCount>;

    // How a rebuild compiles its pipeline; by default Pipeline::Compile (tests
    // hand in one that fails).
    using Compiler = std::function<int32_t(KETA::Pipeline& pipeline, const KETA::ImageFormat& output)>;

    explicit Scene(SceneTiming timing = SceneTiming::Real(), Compiler compiler = {});
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    ~Scene();

    // What the streamers and stream requests read, from their own threads.
    int32_t GetSceneId() const override { return id; }
    void AddStreamRef() override { ++streamRefs; }
    void ReleaseStreamRef() override;
    int32_t GetStreamRefCount() const { return streamRefs; }
    // The status of the last finished composition.
    StatusScreen GetStatusScreen() override { return statusLast; }
    // A slot holds a maker camera reached through the Wi-Fi proxy.
    bool HasWifiCamera() override;

    // Also names the preview streamer's port.
    void SetSceneId(int32_t value);
    int32_t GetWidth() const { return format.width; }
    void SetWidth(int32_t value) { format.width = value; }
    int32_t GetHeight() const { return format.height; }
    void SetHeight(int32_t value) { format.height = value; }
    std::string GetName() const EXCLUDES(editLock);
    void SetName(const std::string& value) EXCLUDES(editLock);
    bool IsMainPreview() const { return mainPreview; }
    void SetMainPreview(bool value) { mainPreview = value; }
    // Not headless, no stream request attached, not the main preview.
    bool IsIdle() const;

    // Picture settings: stored, then handed to the composition unless the
    // service is headless. Their colour table is built without any scene lock.
    int32_t GetBrightness() const { return brightness; }
    int32_t GetContrast() const { return contrast; }
    int32_t GetSaturation() const { return saturation; }
    int32_t GetHue() const { return hue; }
    void SetBrightness(int32_t value);
    void SetContrast(int32_t value);
    void SetSaturation(int32_t value);
    void SetHue(int32_t value);
    void SetPictureSettings(
        int32_t brightnessValue, int32_t contrastValue, int32_t saturationValue, int32_t hueValue);
    // The table the composition recolours with; null while all four are 0.
    std::shared_ptr<const KETA::ColorTable> GetColorTable();

    // The slot array, for the thread that edits the scene (command handlers and
    // event reactions, which the operations lock serialises).
    const Slots& GetSources() const NO_THREAD_SAFETY_ANALYSIS { return slots; }
    int32_t GetSourceCount();
    bool HasSources();
    int32_t GetLayerCount() const { return layerCount; }
    bool IsCropModeEnabled() const { return cropMode; }
    // Slot z's source modifier, or null; z > 31 logs an error.
    FrameSourceModifier* GetLayout(uint32_t z);
    // Calls `visit` for every occupied slot in ascending z-order, with the
    // slots held still (a reader on another thread than the edits).
    void VisitSources(const std::function<void(uint32_t z, FrameSourceModifier& slot)>& visit);
    // A slot's source has the same id as `source`.
    bool HasSource(IFrameSource* source);
    // A slot holds a maker camera or a capture device.
    bool HasCameraSource();

    // Source edits. Each rebuilds the pipeline. AddSource copies `modifier`
    // (null: the default placement at z-order 0) and waits for the source's
    // first frame before it takes the scene's edit lock.
    bool AddSource(IFrameSource* source, const FrameModifier* modifier, bool visible);
    void RemoveSource(uint32_t z);
    // With a source every slot of the same id, otherwise every slot of `type`.
    void RemoveMatchingSources(IFrameSource* source, int32_t type);
    void SourceShow(uint32_t z);
    void SourceHide(uint32_t z);
    void SourceFillWindow(uint32_t z);
    void SourceFitToWindow(uint32_t z);
    void SourceOriginalSize(uint32_t z);
    void SourceMove(uint32_t z, double dx, double dy);
    void SourceCrop(uint32_t z, double x0, double y0, double x1, double y1);
    void SourceUncrop(uint32_t z);
    void SourceResize(uint32_t z, double dw);
    void SourceRotateCW(uint32_t z);
    void SourceRotateCCW(uint32_t z);
    void SourceFlipH(uint32_t z);
    void SourceFlipV(uint32_t z);
    void EnableCropMode(bool on, int32_t z);
    bool RearrangeZorder(const std::list<int32_t>* zorders);

    // While set, AddSource waits for a source's first frame only until then, so
    // that one scene-file load spends one wait in all.
    void SetSourceWaitDeadline(std::optional<SceneTiming::Clock::time_point> deadline);

    // Composition and output.
    bool InitOutput();
    bool InitPipeline();
    void Start();
    void Stop();
    bool IsRunning() const { return running; }
    // The ScenePreview streamer tells the settings application which scene to show.
    bool StartPreview() { return previewStreamer.Start(); }
    bool StopPreview() { return previewStreamer.Stop(); }
    // Compose thread (and tests): one composition written into the channel;
    // false when nothing was written (nothing new, or the next slot is held
    // after a restart).
    bool ComposeFrame();
    // The crop-mode wash: pixels of where the uncropped frame lies outside the
    // crop window, as offsets y * stride / 4 + x of `output`.
    static void BuildCropMask(
        std::vector<uint32_t>& mask, const KETA::SourceParams& params, const KETA::ImageFormat& output);
    // The target of an image of w x h fitted into an output of aspect `aspect`.
    static KETA::NormalizedRect AspectFit(double w, double h, double aspect);

    // Written by the slots while a composition reads them.
    void SetFrameUpdated(bool value) { frameUpdated = value; }
    void SetStatusScreen(StatusScreen value) { statusComposing = value; }

    // IFrameSource.
    std::string GetId() override { return std::to_string(id); }
    bool IsSingleFrame() override { return false; }
    bool IsWatermark() override { return false; }
    bool IsScreenCapture() override { return false; }
    FrameLoan AcquireFrame(int32_t*, bool) override { return {}; }
    KETA::ImageFormat GetFormat() override { return format; }
    int32_t GetFps() override;
    int32_t GetSourceType() override { return static_cast<int32_t>(FrameSourceType::Scene); }

private:
    using Clock = SceneTiming::Clock;
    // What a rebuild hands to the compose thread in one swap.
    struct Composition {
        std::unique_ptr<KETA::Pipeline> pipeline;
        std::vector<FrameSourceModifier*> layers;
        // The layers a render reads (some output pixel shows them).
        std::vector<FrameSourceModifier*> read;
        std::unique_ptr<KETA::Pipeline> cropPipeline;
        FrameSourceModifier* cropSlot = nullptr;
        int32_t cropZorder = 0;
        std::vector<uint32_t> cropMask;
        // A screen capture resized since it was placed was left out: the
        // compose thread places it again.
        bool leftOut = false;
    };
    // The picture settings as a colour table takes them (each -1 .. 1).
    struct PictureValues {
        double brightness = 0.0;
        double contrast = 0.0;
        double saturation = 0.0;
        double hue = 0.0;
        bool IsZero() const
        {
            return brightness == 0.0 && contrast == 0.0 && saturation == 0.0 && hue == 0.0;
        }
    };

    double Aspect() const;
    bool WaitForSourceSize(IFrameSource* source) EXCLUDES(editLock);
    bool CheckAddSource(IFrameSource* source, const FrameModifier* modifier) REQUIRES_SHARED(editLock);
    void PlaceNewSource(FrameSourceModifier& slot, FrameModifier& values, IFrameSource* source)
        REQUIRES_SHARED(editLock);
    bool HasCameraSourceLocked() const REQUIRES_SHARED(editLock);
    bool HasSourcesLocked() const REQUIRES_SHARED(editLock);

    // Edits hold editLock as well; the compose thread's rebuild reads the
    // slots under buildLock alone.
    bool InitPipelineLocked() REQUIRES(buildLock) REQUIRES_SHARED(editLock);
    void AddLayers(Composition& next) REQUIRES(buildLock) REQUIRES_SHARED(editLock);
    bool CanDraw(const KETA::SourceParams& params) REQUIRES(buildLock);
    void AddStatusLayer(KETA::Pipeline& next) REQUIRES(buildLock);
    static std::vector<FrameSourceModifier*> ReadLayers(
        KETA::Pipeline& pipeline, const std::vector<FrameSourceModifier*>& layers);
    void PrepareCrop(Composition& next) REQUIRES(buildLock) REQUIRES_SHARED(editLock);
    std::unique_ptr<KETA::Pipeline> MakeCropPipeline(FrameSourceModifier& slot);
    void Install(Composition next) REQUIRES(buildLock) EXCLUDES(renderLock);
    void InstallEmptyPipeline() REQUIRES(buildLock) EXCLUDES(renderLock);
    // After slots were emptied: a pipeline that reads none of them is in place.
    void RebuildAfterRemoval() REQUIRES(editLock, buildLock);
    PictureValues ScaledSettings() const;
    // Whether colorTable already gives `values`.
    bool HasTableFor(const PictureValues& values) const REQUIRES(buildLock);
    static std::shared_ptr<const KETA::ColorTable> BuildTable(const PictureValues& values);
    void LogBuildError(const std::string& text) REQUIRES(buildLock);

    // One placement edit of slot z: `edit` returns the new params, or nothing.
    template <typename Edit> void EditPlacement(uint32_t z, const char* name, Edit edit);
    std::optional<KETA::SourceParams> QuarterTurn(
        KETA::SourceParams p, const std::array<int32_t, 8>& turn) const;
    void SetVisibility(uint32_t z, bool visible, const char* error);
    void ApplyPictureSettings() EXCLUDES(editLock);

    bool SkipsRender() REQUIRES(renderLock);
    // Draws or repeats the composition and publishes it, alone on this thread
    // while that is in time, else with the render workers; false when nothing
    // new was published.
    bool Compose(int32_t mode, uint8_t& result) REQUIRES(renderLock);
    // A draw alone on this thread, its CPU time told to the render help
    // unless it is the first write into its channel slot.
    bool DrawJudged(int32_t mode, uint8_t& result) REQUIRES(renderLock);
    bool DrawAndPublish(int32_t mode, uint8_t& result) REQUIRES(renderLock);
    // The last composition's result when it may be published again as it is.
    std::optional<uint8_t> Repeat(int32_t mode) REQUIRES(renderLock);
    uint8_t Render(int32_t mode) REQUIRES(renderLock);
    // After a render that reported a problem, or a build that left out a
    // resized screen capture: those screen captures are placed again at their
    // new size once it settled (across composes, nothing waits), then the
    // pipeline is rebuilt.
    void RebuildAfterProblem(uint8_t result, bool leftOut) EXCLUDES(buildLock);
    // One step of the re-placement (`start`: a new one); true once every
    // screen capture it looks at is placed again.
    bool ReplaceResizedScreenCaptures(bool start) REQUIRES(buildLock) REQUIRES_SHARED(editLock);
    void ComposeThread();
    void LogFps();
    static Clock::duration FrameTime(int32_t fps);
    // When every reader that may still be copying a frame the channel named
    // before now is done with it.
    Clock::time_point ReadersDone() const;
    void TurnCropModeOff() REQUIRES(buildLock) EXCLUDES(renderLock);

    const SceneTiming timing;
    const Compiler compile;
    std::atomic<int32_t> id{0};
    std::string name GUARDED_BY(editLock);
    std::atomic<int32_t> brightness{0};
    std::atomic<int32_t> contrast{0};
    std::atomic<int32_t> saturation{0};
    std::atomic<int32_t> hue{0};
    std::atomic<bool> cropMode{false};
    std::atomic<bool> frameUpdated{false};
    std::thread composeThread GUARDED_BY(runLock);
    std::atomic<bool> running{false};
    // Changed with editLock and buildLock both held: under buildLock alone
    // (the compose thread's rebuild, the App streamer) they are read as well.
    Slots slots GUARDED_BY(editLock);
    // The channel and the own frame, drawn into under renderLock.
    SceneOutput output;
    // Built and swapped with buildLock and renderLock both held: a build reads
    // it under buildLock alone.
    Composition current GUARDED_BY(renderLock);
    // Counts the changes of `current`; the last published composition may be
    // published again while it stands.
    uint64_t compositionNumber GUARDED_BY(renderLock) = 0;
    bool repeatable GUARDED_BY(renderLock) = false;
    uint64_t repeatableComposition GUARDED_BY(renderLock) = 0;
    RenderHelp help GUARDED_BY(renderLock);
    // Compose thread only: a re-placement of resized screen captures goes on.
    bool replacing = false;
    std::atomic<int32_t> layerCount{0};
    std::atomic<int32_t> visibleSlots{0};
    // The current pipeline recolours what it draws.
    std::atomic<bool> colorActive{false};
    std::unique_ptr<Frame> cropFrame;
    std::unique_ptr<Frame> statusFrame;
    std::atomic<int32_t> streamRefs{0};
    std::atomic<bool> mainPreview{false};
    int32_t fpsCount = 0;
    Clock::time_point fpsStamp;
    std::atomic<StatusScreen> statusComposing{StatusScreen::None};
    std::atomic<StatusScreen> statusLast{StatusScreen::None};
    // The table of the current picture settings, shared by every pipeline
    // built while they stay.
    std::shared_ptr<const KETA::ColorTable> colorTable GUARDED_BY(buildLock);
    // When each error text of a rebuild was last logged.
    std::map<std::string, Clock::time_point> errorLogged GUARDED_BY(buildLock);
    std::optional<Clock::time_point> sourceWaitDeadline GUARDED_BY(editLock);
    // Stopped before anything else of the scene goes.
    Streamer previewStreamer;

    // The pipelines' own locks come after these. editLock is never held
    // across a wait or a join, nor buildLock and renderLock across a sleep.
    Mutex runLock ACQUIRED_BEFORE(editLock);
    mutable Mutex editLock ACQUIRED_BEFORE(buildLock);
    Mutex buildLock ACQUIRED_BEFORE(renderLock);
    Mutex renderLock;
};
