/*
 * Keeps one source's placement in a scene and lends its frames for drawing. The placement in force
 * is a SourceParams behind paramsMutex; a FrameModifier is built from it on request, and
 * ApplyModifier writes an edited one back. A read runs from LockRead to Unlock, with the frame's
 * loan kept in between, and the ring count it leaves behind lets later calls tell a new frame from
 * one already read. Reads and looks also pass camera trouble on to the scene's status screen.
 */
#include "scene/FrameSourceModifier.h"

#include "core/Logger.h"
#include "scene/FrameModifierOrientation.h"
#include "scene/Scene.h"
#include "scene/SceneSourceInfo.h"

using KETA::ImageFormat;
using KETA::SourceParams;

namespace {

// The two answers of CameraStatusOf that change the status screen; any other leaves it as it is.
constexpr int32_t kCameraBusy = 1;
constexpr int32_t kCameraNotFound = 2;

} // namespace

FrameSourceModifier::FrameSourceModifier()
{
    Logger::Log("frame source modifier instantiated", kLogDebug);
}

FrameSourceModifier::~FrameSourceModifier()
{
    Logger::Log("frame source modifier destroyed", kLogDebug);
}

FrameModifier* FrameSourceModifier::GetModifier(bool sync)
{
    // Syncing overwrites the modifier with the placement in force, so edits not yet applied are
    // lost. The slot keeps ownership of the returned pointer, which is null while there is no
    // modifier.
    if (sync)
        SyncModifier();
    return modifier.get();
}

void FrameSourceModifier::SyncModifier()
{
    if (modifier)
        *modifier = CurrentModifier();
}

FrameModifier FrameSourceModifier::CurrentModifier() const
{
    // The z-order comes from the modifier because ApplyModifier does not write it to the
    // parameters; without a modifier it is 0.
    return ModifierFrom(GetSourceParams(), modifier ? modifier->GetZorder() : 0);
}

FrameModifier FrameSourceModifier::ModifierFrom(const SourceParams& placed, int32_t zorder)
{
    using namespace FrameModifierOrientation;
    FrameModifier result;
    result.SetZorder(zorder);
    FrameCrop crop;
    crop.SetX0(placed.source.x);
    crop.SetY0(placed.source.y);
    crop.SetWidth(placed.source.width);
    crop.SetHeight(placed.source.height);
    result.SetCrop(crop);
    FrameLayout layout;
    layout.SetX0(placed.target.x);
    layout.SetY0(placed.target.y);
    layout.SetX1(placed.target.x + placed.target.width);
    layout.SetY1(placed.target.y + placed.target.height);
    result.SetLayout(layout);
    // Codes outside 0 .. 7 draw as 0.
    const int32_t orientation = placed.orientation >= 0 && placed.orientation <= 7 ? placed.orientation : 0;
    // FromRotationAndFlip turns the pair back into the same code: 3 becomes rotation 1 with flip
    // 0, and kOrientationOf[1][0] is 3 again.
    FrameRotation rotation;
    rotation.SetType(kRotationOf[orientation]);
    result.SetRotation(rotation);
    FrameFlip flip;
    flip.SetType(kFlipOf[orientation]);
    result.SetFlip(flip);
    return result;
}

void FrameSourceModifier::ApplyModifier(bool screenCapture)
{
    if (source == nullptr || !modifier)
        return;
    const FrameCrop crop = modifier->GetCrop();
    const FrameLayout layout = modifier->GetLayout();
    // Built afresh and stored in one step, so a field not set here gets its default, not its
    // earlier value.
    SourceParams placed;
    placed.source = {crop.GetX0(), crop.GetY0(), crop.GetWidth(), crop.GetHeight()};
    placed.format = source->GetFormat();
    placed.orientation = FrameModifierOrientation::FromRotationAndFlip(
        modifier->GetRotation().GetType(), modifier->GetFlip().GetType());
    // The modifier holds corners, the parameters a corner and a size: x from 0.25 to 0.75 becomes
    // x 0.25, width 0.5.
    placed.target
        = {layout.GetX0(), layout.GetY0(), layout.GetX1() - layout.GetX0(), layout.GetY1() - layout.GetY0()};
    placed.pixelExact = screenCapture;
    SetSourceParams(placed);
}

SourceParams FrameSourceModifier::GetSourceParams() const
{
    // Handing out a copy made under the lock keeps a reader from seeing a half-written placement.
    ScopedLock lock(paramsMutex);
    return params;
}

void FrameSourceModifier::SetSourceParams(const SourceParams& value)
{
    ScopedLock lock(paramsMutex);
    params = value;
}

bool FrameSourceModifier::ReadsOnlyNew()
{
    if (scene == nullptr || source == nullptr)
        return false;
    // With two or more layers, or in crop mode, a read asks for the newest frame even if this slot
    // has already read it.
    if (scene->GetLayerCount() >= 2 || scene->IsCropModeEnabled())
        return false;
    // A device that stopped streaming is shown from its last frame again and again.
    if (source->GetSourceType() == static_cast<int32_t>(FrameSourceType::CaptureDevice))
        return SceneSourceInfo::IsCaptureDeviceStreaming(source);
    return true;
}

bool FrameSourceModifier::HasNewFrame()
{
    if (source == nullptr)
        return false;
    // A copy of the count, so that looking does not use the frame up: the next LockRead still
    // finds it new.
    int32_t seen = ringIndex;
    const bool fresh = static_cast<bool>(source->AcquireFrame(&seen, true));
    // A camera that stopped delivering is busy or gone: the look says so, as a read would.
    if (scene != nullptr)
        NoteCameraStatus();
    source->NotePull();
    return fresh;
}

bool FrameSourceModifier::StillPictureChanged()
{
    if (source == nullptr || !source->IsSingleFrame())
        return false;
    int32_t count = 0;
    const bool lent = static_cast<bool>(source->AcquireFrame(&count, false));
    // -1 stands for no picture, so gaining the first one or losing it also counts as a change.
    // Storing the count reports each change once.
    const int32_t seen = lent ? count : -1;
    const bool changed = seen != stillWriteCount;
    stillWriteCount = seen;
    return changed;
}

bool FrameSourceModifier::TakeNewLockFailure()
{
    // The exchange clears the flag, and only the first failure of a run is reported: failed,
    // failed, fine, failed answers true, false, false, true.
    const bool failed = lockFailed.exchange(false);
    const bool fresh = failed && !failedBefore;
    failedBefore = failed;
    return fresh;
}

const uint8_t* FrameSourceModifier::LockRead(const ImageFormat& format)
{
    if (source == nullptr || scene == nullptr)
        return nullptr;
    // When only new frames are wanted, an empty loan just means nothing arrived since the last
    // read, so it is not noted as a failure.
    const bool onlyNew = ReadsOnlyNew();
    const uint8_t* result = nullptr;
    FrameLoan frame = source->AcquireFrame(&ringIndex, onlyNew);
    const bool lent = static_cast<bool>(frame);
    // Cleared before the checks, so after a failed read ShowsLastRead has nothing to match.
    lastRead = nullptr;
    // The compiled taps address `format`: a frame of the same bytes in another
    // shape (a stream restarted turned) would be drawn sheared.
    if (lent && frame->GetData() != nullptr && frame->GetLength() == format.ByteCount()
        && frame->GetWidth() == format.width && frame->GetHeight() == format.height
        && frame->GetStride() == format.stride) {
        result = frame->GetData();
        scene->SetFrameUpdated(true);
        lastRead = frame.Get();
        // Held until Unlock; a frame that cannot be drawn goes back at once.
        held = std::move(frame);
    }
    // Without onlyNew the newest frame is always asked for: nothing drawable came.
    if (result == nullptr && (lent || !onlyNew))
        lockFailed = true;
    NoteCameraStatus();
    source->NotePull();
    return result;
}

bool FrameSourceModifier::ShowsLastRead()
{
    if (source == nullptr || scene == nullptr || lastRead == nullptr)
        return false;
    // The ring's count grows with every frame pushed, so the same count means the same frame.
    int32_t seen = 0;
    const FrameLoan frame = source->AcquireFrame(&seen, false);
    // The address is only compared, never followed, as Unlock may have given that loan back. The
    // count catches a buffer that was filled again with a later frame.
    return frame && frame.Get() == lastRead && seen == ringIndex;
}

// Does the bookkeeping of a successful LockRead without borrowing a frame, for a caller that shows
// the last read again.
void FrameSourceModifier::NoteRepeatedRead()
{
    if (source == nullptr || scene == nullptr)
        return;
    scene->SetFrameUpdated(true);
    NoteCameraStatus();
    source->NotePull();
}

// Callers must have checked that source and scene are set. Busy outranks NoDevice: it replaces
// that screen, while a missing camera leaves Busy standing. Nothing here takes a status screen
// down.
void FrameSourceModifier::NoteCameraStatus()
{
    if (source->GetSourceType() != static_cast<int32_t>(FrameSourceType::Camera))
        return;
    const int32_t status = SceneSourceInfo::CameraStatusOf(source);
    if (status == kCameraBusy)
        scene->SetStatusScreen(StatusScreen::Busy);
    else if (status == kCameraNotFound && scene->GetStatusScreen() != StatusScreen::Busy)
        scene->SetStatusScreen(StatusScreen::NoDevice);
}

uint8_t FrameSourceModifier::Unlock(const uint8_t* data)
{
    // Null is what a failed LockRead returned, and it leaves the held loan alone. After a real
    // release the pixel pointer must no longer be used.
    if (data != nullptr)
        held.Release();
    return kUnlocked;
}

const ImageFormat* FrameSourceModifier::GetFormat()
{
    // The result points at a member that the next call overwrites, so a caller that needs the
    // format for longer must copy it. Without a source it is a default format, not null.
    sourceFormat = source != nullptr ? source->GetFormat() : ImageFormat{};
    return &sourceFormat;
}

bool FrameSourceModifier::IsStatic()
{
    return source != nullptr && source->IsSingleFrame();
}
