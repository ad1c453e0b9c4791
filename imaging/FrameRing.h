// Ten slots of owned frames passed from one producing thread to any number of
// readers without copies; the producer never waits: a slot still being read
// is never overwritten, the new frame is dropped instead. The frames held stay
// within a byte budget. Owned by its source.
#pragma once

#include "imaging/Frame.h"
#include "imaging/FrameLoan.h"
#include "imaging/FrameRingSlot.h"
#include "imaging/ImageBounds.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class FrameRing {
public:
    static constexpr int32_t kSlotCount = 10;
    // What every ring's frames may hold in all: the newest frame and the one
    // replacing it at the most any source makes (kMaxFramePixels RGBA for a
    // camera's, a device's or an input stream's output; a live-view JPEG is
    // held to the same 64 MiB). Ten frames of the largest stream size (1920 x
    // 1080 RGBA, 79 MiB) fit whole, so a source at that size never loses one.
    static constexpr int64_t kByteBudget = 2 * KETA::kMaxFramePixels * 4;

    // `firstWriteCount` lets a test start close to the write count's wrap, and
    // `byteBudget` try the budget with small frames.
    explicit FrameRing(int32_t firstWriteCount = 0, int64_t byteBudget = kByteBudget)
        : budget(byteBudget)
        , writeCount(firstWriteCount > 0 ? firstWriteCount : 0)
    {}
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // Producer only: the ring owns `frame` from now on. To keep within the
    // budget, frames older than the newest that nobody reads are freed first.
    // False when `frame` was deleted at once instead: its slot is still being
    // read, or the frames being read leave no room for it (with a warning).
    bool PushFrame(std::unique_ptr<Frame> frame);
    // Lends the newest frame until the loan goes, or lends nothing.
    // `*lastIndex` becomes the write count seen; with `onlyNew`, nothing when
    // nothing was pushed since that count.
    FrameLoan AcquireFrame(int32_t* lastIndex, bool onlyNew);
    // Hides every stored frame from readers until the next push (to slot 0).
    void Clear();

    // The count after `count`: like the frame channel's, it never goes
    // negative, and it skips to the value that keeps the slot order unbroken.
    static int32_t NextWriteCount(int32_t count);

    // The bytes the stored frames hold (producer side).
    int64_t StoredBytes() const { return storedBytes; }

private:
    static int32_t SlotOf(int32_t count) { return count % kSlotCount; }
    // Frees idle frames older than the newest, oldest first, until `incoming`
    // more bytes fit the budget; false when they still do not.
    bool MakeRoom(int32_t target, int32_t count, int64_t incoming);

    const int64_t budget;
    // Written by the producer only.
    int64_t storedBytes = 0;

    // Frames pushed since construction or Clear; written by the producer only,
    // read by readers without any slot lock.
    std::atomic<int32_t> writeCount;
    std::array<FrameRingSlot, kSlotCount> slots;
};
