/*
 * Shares one pixel block between counted readers or a single writer; a conflicting request gets
 * null at once instead of waiting. The mutex covers only the bookkeeping, not the caller's use of
 * the pixels, so each lock lasts until its Unlock.
 */
#include "imaging/SimpleImageBuffer.h"

namespace KETA {

SimpleImageBuffer::SimpleImageBuffer(const ImageFormat& format_, bool isStatic_)
    : format(format_)
    , isStatic(isStatic_)
{
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
    const bool empty = static_cast<int64_t>(format.width) * format.height == 0;
    const int64_t size = format.ByteCount();
    if (!empty && size > 0)
        data = PixelMemory::Zeroed(static_cast<size_t>(size));
}

const uint8_t* SimpleImageBuffer::LockRead(const ImageFormat& wanted)
{
    ScopedLock lock(mutex);
    if (writeLocked || wanted != format)
        return nullptr;
    ++readers;
    return data.get();
}

uint8_t* SimpleImageBuffer::LockWrite(const ImageFormat&)
{
    ScopedLock lock(mutex);
    if (writeLocked || readers > 0)
        return nullptr;
    writeLocked = true;
    return data.get();
}

uint8_t SimpleImageBuffer::Unlock(const uint8_t* unlocked)
{
    if (unlocked == nullptr)
        return kUnlockNullData;
    ScopedLock lock(mutex);
    // Readers and a writer never coexist, so the state alone tells which lock ends; the pointer is
    // only checked for null.
    if (writeLocked) {
        writeLocked = false;
        return kUnlocked;
    }
    if (readers > 0) {
        --readers;
        return kUnlocked;
    }
    return kUnlockNothingLocked;
}

void SimpleImageBuffer::SetNeedsClear()
{
    ScopedLock lock(mutex);
    needsClear = true;
}

bool SimpleImageBuffer::NeedsClear()
{
    ScopedLock lock(mutex);
    return needsClear;
}

void SimpleImageBuffer::ResetNeedsClear()
{
    ScopedLock lock(mutex);
    needsClear = false;
}

} // namespace KETA
