/*
 * Moves and ends the read a loan holds on a ring slot: a move empties the loan it takes from, so
 * one read is not removed twice.
 */
#include "imaging/FrameLoan.h"

#include "imaging/FrameRingSlot.h"

#include <utility>

FrameLoan::FrameLoan(FrameRingSlot* lentSlot, const Frame* lentFrame, int32_t lentIndex)
    : slot(lentSlot)
    , frame(lentFrame)
    , index(lentIndex)
{}

FrameLoan::FrameLoan(FrameLoan&& other) noexcept
    : slot(std::exchange(other.slot, nullptr))
    , frame(std::exchange(other.frame, nullptr))
    , index(std::exchange(other.index, -1))
{}

FrameLoan& FrameLoan::operator=(FrameLoan&& other) noexcept
{
    // Without this check, self-assignment would release the read and lose the frame.
    if (this != &other) {
        Release();
        slot = std::exchange(other.slot, nullptr);
        frame = std::exchange(other.frame, nullptr);
        index = std::exchange(other.index, -1);
    }
    return *this;
}

void FrameLoan::Release()
{
    if (slot != nullptr)
        slot->RemoveReader();
    slot = nullptr;
    frame = nullptr;
    index = -1;
}
