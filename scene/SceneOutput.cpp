/*
 * Draws and publishes by composition number. BeginComposition picks the target, LockWrite marks it
 * as written, and EndComposition gives the result a number and notes it for the slot. PublishLast
 * compares that number with the one noted for the next slot and copies only when they differ.
 */
#include "scene/SceneOutput.h"

#include <algorithm>
#include <span>

// `drawn` keeps counting across calls, so a number is not used twice. lastNumber 0 makes
// PublishLast copy the black frame until something is drawn.
bool SceneOutput::Create(int32_t id, const KETA::ImageFormat& frameFormat)
{
    std::unique_ptr<Frame> frame
        = Frame::Zeroed({frameFormat.stride, 4, frameFormat.width, frameFormat.height});
    frame->SetAlpha(255);
    own = std::move(frame);
    format = *own->GetFormat();
    target = own->GetData();
    targetSlot = kOwnFrame;
    last = own->GetData();
    lastNumber = 0;
    holds.fill(0);
    used.reset();
    // Readers of the channel closed here keep it: nothing of the new one is held.
    heldUntil.fill({});
    holding = false;
    channel.Close();
    return channel.Create(id, format.width, format.height, 4, static_cast<int32_t>(format.ByteCount()));
}

void SceneOutput::Reset(Clock::time_point readersDone)
{
    // The header named indices up to next - 1; index i of the next run goes
    // into slot i as well.
    const int32_t next = channel.WriteCount();
    // With ten slots, 3 frames written hold slots 0 to 2, 12 hold slots 2 to 9, and 20 or more
    // hold none.
    for (int32_t index = std::max(next - kSlots, 0); index < std::min(next, kSlots); ++index) {
        auto& until = heldUntil[static_cast<size_t>(index)];
        until = std::max(until, readersDone);
        holding = true;
    }
    // The slots keep their pixels, and with them what `holds` says of them.
    channel.Reset();
}

bool SceneOutput::NextSlotHeld(const std::function<Clock::time_point()>& now)
{
    if (!holding)
        return false;
    const Clock::time_point at = now();
    // Once every time has passed, `holding` turns false and later calls no longer ask the clock.
    holding = std::any_of(heldUntil.begin(), heldUntil.end(), [at](Clock::time_point t) { return t > at; });
    return heldUntil[static_cast<size_t>(channel.NextSlotNumber())] > at;
}

void SceneOutput::Close()
{
    channel.Close();
    holds.fill(0);
    used.reset();
    // Both pointers may lie in a slot of the closed channel, so they go back to the own frame.
    if (own) {
        target = own->GetData();
        targetSlot = kOwnFrame;
        last = own->GetData();
    }
}

const uint8_t* SceneOutput::BeginComposition(bool keep)
{
    uint8_t* slot = keep ? nullptr : channel.NextSlot();
    target = slot != nullptr ? slot : (own ? own->GetData() : nullptr);
    targetSlot = slot != nullptr ? channel.NextSlotNumber() : kOwnFrame;
    written = false;
    return last;
}

void SceneOutput::EndComposition()
{
    // Without a write the previous composition stays the last one, with its number.
    if (!written)
        return;
    last = target;
    lastNumber = ++drawn;
    if (targetSlot == kOwnFrame)
        return;
    holds[static_cast<size_t>(targetSlot)] = lastNumber;
    used.set(static_cast<size_t>(targetSlot));
}

void SceneOutput::PublishLast()
{
    const bool mapped = channel.NextSlot() != nullptr;
    // The slot is noted before publishing, which moves the channel on to another one.
    const auto slot = static_cast<size_t>(channel.NextSlotNumber());
    // Number 0 must not match, because in `holds` it means unknown pixels.
    if (mapped && lastNumber != 0 && holds[slot] == lastNumber) {
        channel.PublishNext();
        return;
    }
    if (last == nullptr)
        return;
    // Without a channel this logs that the write failed, as every write then does.
    channel.WriteFrame({last, static_cast<size_t>(format.ByteCount())});
    if (!mapped)
        return;
    holds[slot] = lastNumber;
    used.set(slot);
}

void SceneOutput::PublishCopy(const Frame& frame)
{
    const bool mapped = channel.NextSlot() != nullptr;
    const auto slot = static_cast<size_t>(channel.NextSlotNumber());
    channel.WriteFrame({frame.GetData(), static_cast<size_t>(frame.GetLength())});
    if (!mapped)
        return;
    // The copied frame has no composition number, so a later PublishLast will not take it for one.
    holds[slot] = 0;
    used.set(slot);
}

bool SceneOutput::NextSlotIsNew() const
{
    return channel.NextSlot() != nullptr && !used.test(static_cast<size_t>(channel.NextSlotNumber()));
}

const uint8_t* SceneOutput::LockRead(const KETA::ImageFormat& wanted)
{
    return wanted == format ? target : nullptr;
}

uint8_t* SceneOutput::LockWrite(const KETA::ImageFormat& wanted)
{
    if (!(wanted == format) || target == nullptr)
        return nullptr;
    // Handing out the pointer already counts as a write.
    written = true;
    return target;
}
