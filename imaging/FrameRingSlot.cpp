/*
 * Gates a slot between its readers and the writer; a refused claim returns false at once instead
 * of waiting for the other side.
 */
#include "imaging/FrameRingSlot.h"

bool FrameRingSlot::AddReader()
{
    ScopedLock lock(mutex);
    if (state < 0)
        return false;
    ++state;
    return true;
}

void FrameRingSlot::RemoveReader()
{
    ScopedLock lock(mutex);
    if (state > 0)
        --state;
}

bool FrameRingSlot::BeginWrite()
{
    ScopedLock lock(mutex);
    if (state > 0)
        return false;
    state = -1;
    return true;
}

void FrameRingSlot::EndWrite()
{
    ScopedLock lock(mutex);
    state = 0;
}
