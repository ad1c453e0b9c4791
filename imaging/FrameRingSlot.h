// One slot of a FrameRing: an owned frame and a state that counts its readers
// (-1 empty or being written, 0 idle, n > 0 read by n). Owned by its ring.
#pragma once

#include "imaging/Frame.h"
#include "platform/Mutex.h"

#include <cstdint>
#include <memory>

class FrameRingSlot {
public:
    FrameRingSlot() = default;
    FrameRingSlot(const FrameRingSlot&) = delete;
    FrameRingSlot& operator=(const FrameRingSlot&) = delete;

    // Counts one more reader when the slot holds a finished frame.
    bool AddReader();
    void RemoveReader();
    // Claims the slot for the writer unless someone reads it.
    bool BeginWrite();
    void EndWrite();

    // The frame may be replaced only between BeginWrite and EndWrite, and
    // read only while a reader is counted: the state keeps the two apart.
    Frame* GetFrame() const { return frame.get(); }
    void ReplaceFrame(std::unique_ptr<Frame> newFrame) { frame = std::move(newFrame); }

private:
    // Held only to test and change `state`, never while a frame is touched.
    Mutex mutex;
    int32_t state GUARDED_BY(mutex) = -1;
    std::unique_ptr<Frame> frame;
};
