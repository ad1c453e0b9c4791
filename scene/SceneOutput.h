// Where a scene's compositions go: the shared-memory frame channel that the
// plug-ins read, drawn straight into its next slot, or the scene's own frame
// while a composition must be kept apart from the channel (crop mode draws
// over it again; without a channel there is nowhere else). Knows where the
// last composition lies and which slots hold it already, so that publishing
// it again costs no copy once it is in the slot. Owned by its scene: drawn
// and published on the compose thread, created, reset and closed while that
// thread does not run.
#pragma once

#include "core/SharedMemFrameChannel.h"
#include "core/Stopwatch.h"
#include "imaging/Frame.h"
#include "imaging/IImageBuffer.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>

class SceneOutput final : public KETA::IImageBuffer {
public:
    using Clock = Stopwatch::Clock;

    SceneOutput() = default;
    SceneOutput(const SceneOutput&) = delete;
    SceneOutput& operator=(const SceneOutput&) = delete;
    ~SceneOutput() = default;

    // A fresh own frame of `format` (opaque black, the last composition from
    // now on) and a fresh channel for scene `id`; false when the channel could
    // not be made.
    bool Create(int32_t id, const KETA::ImageFormat& format);
    // No frame is current in the channel any more; the next one is index 0.
    // A reader may still be copying one of the last ten frames the header
    // named; those of index 0 .. 9 (a short run's) sit in the slots that the
    // next indices reach first, where the reader's second look at the index
    // would find it unchanged: those slots stay held until `readersDone`.
    void Reset(Clock::time_point readersDone);
    // The next slot is held at the time `now` gives (asked only while a
    // slot is held).
    bool NextSlotHeld(const std::function<Clock::time_point()>& now);
    // Closes (and removes) the channel.
    void Close();
    // Null before Create.
    Frame* OwnFrame() const { return own.get(); }

    // Picks where the next composition is drawn: the channel's next slot, or
    // the own frame with `keep` or without a channel. Returns the pixels of
    // the last composition, which the new one is drawn over.
    const uint8_t* BeginComposition(bool keep);
    // After the render: whatever it wrote is the last composition now.
    void EndComposition();
    // Puts the last composition into the channel's next slot, unless it lies
    // there already, and names it in the header.
    void PublishLast();
    // Copies `frame` into the channel's next slot and names it.
    void PublishCopy(const Frame& frame);
    // The channel's next slot has not been written since the channel was made.
    bool NextSlotIsNew() const;

    // KETA::IImageBuffer: the target BeginComposition picked (the own frame
    // before any), in the own frame's format.
    const uint8_t* LockRead(const KETA::ImageFormat& wanted) override;
    uint8_t* LockWrite(const KETA::ImageFormat& wanted) override;
    uint8_t Unlock(const uint8_t*) override { return kUnlocked; }
    const KETA::ImageFormat* GetFormat() override { return &format; }
    bool IsStatic() override { return false; }
    void SetNeedsClear() override { needsClear = true; }
    bool NeedsClear() override { return needsClear; }
    void ResetNeedsClear() override { needsClear = false; }

private:
    static constexpr int32_t kOwnFrame = -1;
    static constexpr int32_t kSlots = SharedMemFrameChannel::kSlotCount;
    using Slots = std::array<uint64_t, SharedMemFrameChannel::kSlotCount>;

    SharedMemFrameChannel channel;
    std::unique_ptr<Frame> own;
    KETA::ImageFormat format;
    // The pixels being drawn, and the slot they belong to (kOwnFrame for the own frame).
    uint8_t* target = nullptr;
    int32_t targetSlot = kOwnFrame;
    bool written = false;
    // Each composition drawn gets a number; 0 is none.
    uint64_t drawn = 0;
    const uint8_t* last = nullptr;
    uint64_t lastNumber = 0;
    // The composition each slot holds, 0 when not known.
    Slots holds{};
    // The slots written since the channel was made.
    std::bitset<SharedMemFrameChannel::kSlotCount> used;
    // Until when each slot is held after a reset; `holding` while any may be.
    std::array<Clock::time_point, kSlots> heldUntil{};
    bool holding = false;
    std::atomic<bool> needsClear{false};
};
