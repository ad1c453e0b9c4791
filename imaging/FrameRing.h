// Ten slots of owned frames passed from one producing thread to any number of
// readers without copies; the producer never waits: a slot still being read
// is never overwritten, the new frame is dropped instead. Owned by its source.
#pragma once

#include "imaging/Frame.h"
#include "imaging/FrameLoan.h"
#include "imaging/FrameRingSlot.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class FrameRing {
public:
    static constexpr int32_t kSlotCount = 10;

    // `firstWriteCount` lets a test start close to the write count's wrap.
    explicit FrameRing(int32_t firstWriteCount = 0)
        : writeCount(firstWriteCount > 0 ? firstWriteCount : 0)
    {}
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // Producer only: the ring owns `frame` from now on (it is deleted at once
    // when its slot is still being read; false then).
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

private:
    static int32_t SlotOf(int32_t count) { return count % kSlotCount; }

    // Frames pushed since construction or Clear; written by the producer only,
    // read by readers without any slot lock.
    std::atomic<int32_t> writeCount;
    std::array<FrameRingSlot, kSlotCount> slots;
};
