#include "imaging/FrameRingSlot.h"

bool FrameRingSlot::AddReader()
{
    std::scoped_lock lock(mutex);
    if (state < 0)
        return false;
    ++state;
    return true;
}

void FrameRingSlot::RemoveReader()
{
    std::scoped_lock lock(mutex);
    if (state > 0)
        --state;
}

bool FrameRingSlot::BeginWrite()
{
    std::scoped_lock lock(mutex);
    if (state > 0)
        return false;
    state = -1;
    return true;
}

void FrameRingSlot::EndWrite()
{
    std::scoped_lock lock(mutex);
    state = 0;
}
