// One occupied slot of a scene: the placement of one frame source there, and
// the image buffer through which the scene's compositor reads that source's
// newest frame. Owned by its scene's slot, with its FrameModifier; the source
// belongs to its manager.
#pragma once

#include "core/Stopwatch.h"
#include "imaging/IFrameSource.h"
#include "imaging/IImageBuffer.h"
#include "imaging/SourceParams.h"
#include "platform/Mutex.h"
#include "scene/FrameModifier.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class Scene;

class FrameSourceModifier final : public KETA::IImageBuffer {
public:
    FrameSourceModifier();
    FrameSourceModifier(const FrameSourceModifier&) = delete;
    FrameSourceModifier& operator=(const FrameSourceModifier&) = delete;
    ~FrameSourceModifier();

    void SetScene(Scene* owner) { scene = owner; }
    IFrameSource* GetSource() const { return source; }
    void SetSource(IFrameSource* value) { source = value; }
    void SetModifier(std::unique_ptr<FrameModifier> value) { modifier = std::move(value); }
    bool IsVisible() const { return visible; }
    void SetVisible(bool value) { visible = value; }

    // With `sync` first SyncModifier; null when no modifier is set. For the
    // thread that edits the scene.
    FrameModifier* GetModifier(bool sync);
    // Writes the current placement into the modifier (its z-order stays).
    void SyncModifier();
    // The modifier as SyncModifier would leave it, without touching it: for
    // readers that do not edit the scene (saving it).
    FrameModifier CurrentModifier() const;
    // Takes the placement from the modifier and the source's format.
    void ApplyModifier(bool screenCapture);

    KETA::SourceParams GetSourceParams() const EXCLUDES(paramsMutex);
    void SetSourceParams(const KETA::SourceParams& value) EXCLUDES(paramsMutex);

    // How a resized screen capture's size settles before the scene places it
    // again: the size seen at the last look, when, and the looks since the first.
    struct SizeLook {
        KETA::ImageFormat seen;
        Stopwatch::Clock::time_point at;
        int32_t polls = 0;
    };
    // The scene's compose thread, under the scene's build lock: the look of
    // the re-placement in progress, if this slot takes part in it.
    std::optional<SizeLook>& ResizeLook() { return resizeLook; }

    // Compose thread, before a render. Whether the source has a frame newer
    // than the last one drawn (its ring is only peeked; the look counts as a
    // pull, which is what tells a camera how fast it is read, and notes a
    // camera's busy or not-found status in the scene).
    bool HasNewFrame();
    // Whether ringIndex-style reads would ask for new frames only.
    bool ReadsOnlyNew();
    // A still picture whose ring received another picture since the last call.
    bool StillPictureChanged();
    // Whether the reads since the last call found no drawable frame while the
    // ones before them did.
    bool TakeNewLockFailure();
    // Compose thread: whether the source's newest frame is the one the last
    // read lent (a peek without any other effect).
    bool ShowsLastRead();
    // In place of a read that would lend that frame again: what the read does
    // besides (it counts as a pull, notes a camera's status, updates the scene).
    void NoteRepeatedRead();

    // KETA::IImageBuffer, called by the compositor on the compose thread.
    const uint8_t* LockRead(const KETA::ImageFormat& format) override;
    uint8_t* LockWrite(const KETA::ImageFormat&) override { return nullptr; }
    uint8_t Unlock(const uint8_t* data) override;
    const KETA::ImageFormat* GetFormat() override;
    bool IsStatic() override;
    void SetNeedsClear() override { needsClear = true; }
    bool NeedsClear() override { return needsClear; }
    void ResetNeedsClear() override { needsClear = false; }

private:
    static FrameModifier ModifierFrom(const KETA::SourceParams& params, int32_t zorder);
    void NoteCameraStatus();

    Scene* scene = nullptr;
    IFrameSource* source = nullptr;
    std::unique_ptr<FrameModifier> modifier;
    // Edits write `params`, and the compose thread re-places a screen capture
    // while commands read it.
    mutable Mutex paramsMutex;
    KETA::SourceParams params GUARDED_BY(paramsMutex)
        = {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, {0.0, 0.0, 1.0, 1.0}, false};
    std::atomic<bool> visible{true};
    // Compose thread only.
    int32_t ringIndex = 0;
    // The frame drawn between LockRead and Unlock.
    FrameLoan held;
    // GetFormat's copy of the source's format, read by the pipeline while the
    // scene builds it (one builder at a time, under the scene's build lock).
    KETA::ImageFormat sourceFormat;
    int32_t stillWriteCount = -1;
    // What the last read lent; null when it found nothing drawable.
    const Frame* lastRead = nullptr;
    std::atomic<bool> lockFailed{false};
    bool failedBefore = false;
    std::atomic<bool> needsClear{false};
    std::optional<SizeLook> resizeLook;
};
