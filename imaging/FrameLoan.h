// A frame lent by a FrameRing: the frame, its index in the ring and the read
// it holds on its slot, which ends when the loan goes. Made only by the ring's
// acquire; the ring outlives its loans. Movable, not copyable.
#pragma once

#include "imaging/Frame.h"

#include <cstdint>

class FrameRingSlot;

class FrameLoan {
public:
    // No frame.
    FrameLoan() = default;
    FrameLoan(FrameLoan&& other) noexcept;
    FrameLoan& operator=(FrameLoan&& other) noexcept;
    FrameLoan(const FrameLoan&) = delete;
    FrameLoan& operator=(const FrameLoan&) = delete;
    ~FrameLoan() { Release(); }

    explicit operator bool() const { return frame != nullptr; }
    // Read-only: other readers may hold the same frame.
    const Frame* Get() const { return frame; }
    const Frame* operator->() const { return frame; }
    const Frame& operator*() const { return *frame; }
    // The ring's write count when the frame was acquired, minus 1; -1 without a frame.
    int32_t Index() const { return index; }

    // Gives the frame back before the loan goes; nothing without one.
    void Release();

private:
    friend class FrameRing;
    FrameLoan(FrameRingSlot* slot, const Frame* frame, int32_t index);

    FrameRingSlot* slot = nullptr;
    const Frame* frame = nullptr;
    int32_t index = -1;
};
