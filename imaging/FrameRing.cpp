#include "imaging/FrameRing.h"

#include <limits>

bool FrameRing::PushFrame(std::unique_ptr<Frame> frame)
{
    const int32_t count = writeCount.load();
    FrameRingSlot& slot = slots[SlotOf(count)];
    if (!slot.BeginWrite())
        return false; // `frame` is dropped: a reader still holds the frame of ten pushes ago
    slot.ReplaceFrame(std::move(frame));
    slot.EndWrite();
    // Only now do readers see the new frame.
    writeCount.store(NextWriteCount(count));
    return true;
}

FrameLoan FrameRing::AcquireFrame(int32_t* lastIndex, bool onlyNew)
{
    const int32_t count = writeCount.load();
    if (count <= 0 || (onlyNew && count == *lastIndex))
        return {};
    *lastIndex = count - 1;
    FrameRingSlot& slot = slots[SlotOf(count - 1)];
    if (!slot.AddReader())
        return {};
    const Frame* frame = slot.GetFrame();
    if (frame == nullptr) {
        slot.RemoveReader();
        return {};
    }
    *lastIndex = count;
    return FrameLoan(&slot, frame, count - 1);
}

void FrameRing::Clear()
{
    writeCount.store(0);
}

int32_t FrameRing::NextWriteCount(int32_t count)
{
    constexpr int32_t kLast = std::numeric_limits<int32_t>::max();
    if (count != kLast)
        return count + 1;
    // The frame just written went to slot kLast % 10; the smallest positive
    // count whose predecessor maps to that slot keeps it the newest.
    return SlotOf(kLast) + 1;
}
