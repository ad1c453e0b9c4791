#include "imaging/FrameRing.h"

#include "core/Logger.h"

#include <limits>
#include <string>

namespace {

int64_t BytesOf(const Frame* frame)
{
    return frame != nullptr ? frame->GetLength() : 0;
}

} // namespace

bool FrameRing::PushFrame(std::unique_ptr<Frame> frame)
{
    const int32_t count = writeCount.load();
    const int32_t target = SlotOf(count);
    FrameRingSlot& slot = slots[target];
    if (!slot.BeginWrite())
        return false; // `frame` is dropped: a reader still holds the frame of ten pushes ago
    // The frame of ten pushes ago goes either way: no reader is given it any more.
    storedBytes -= BytesOf(slot.GetFrame());
    slot.ReplaceFrame(nullptr);
    const int64_t incoming = BytesOf(frame.get());
    if (!MakeRoom(target, count, incoming)) {
        // The slot stays empty; the newest frame stays the previous one.
        Logger::Log("FrameRing::PushFrame: frame of " + std::to_string(incoming)
                + " bytes dropped: the frames being read leave no room for it in the ring's "
                + std::to_string(budget) + " bytes",
            kLogWarning);
        return false;
    }
    slot.ReplaceFrame(std::move(frame));
    storedBytes += incoming;
    slot.EndWrite();
    // Only now do readers see the new frame.
    writeCount.store(NextWriteCount(count));
    return true;
}

bool FrameRing::MakeRoom(int32_t target, int32_t count, int64_t incoming)
{
    if (incoming > budget)
        return false;
    // After a Clear no stored frame is shown, so none is the newest.
    const int32_t newest = count > 0 ? SlotOf(count - 1) : -1;
    for (int32_t step = 1; step < kSlotCount && storedBytes + incoming > budget; ++step) {
        const int32_t index = (target + step) % kSlotCount;
        FrameRingSlot& older = slots[index];
        if (index == newest || !older.BeginWrite())
            continue;
        // Left empty: only a reader that saw an old write count would ask for it.
        storedBytes -= BytesOf(older.GetFrame());
        older.ReplaceFrame(nullptr);
    }
    return storedBytes + incoming <= budget;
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
