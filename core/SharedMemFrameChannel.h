// The frame channel of one scene: a shared-memory object with a 20-byte header
// (latest index or -1, width, height, bytes per pixel, frame size; little-endian
// int32s) and ten frame slots. The scene's compose thread is its one writer;
// plug-ins in other processes read it without any lock.
#pragma once

#include "core/SharedMemChannel.h"

#include <cstdint>
#include <span>
#include <string>

class SharedMemFrameChannel : public SharedMemChannel {
public:
    static constexpr int32_t kHeaderSize = 20;
    static constexpr int32_t kSlotCount = 10;

    SharedMemFrameChannel() = default;
    ~SharedMemFrameChannel();

    // "/VGF2aW1vU2hhcmVkRnJhbWVz" and the id; with QVX_PORT_NAMESPACE set,
    // "/<namespace>." and that name without its slash.
    static std::string ObjectName(int32_t id);

    // Writer side.
    bool Create(int32_t id, int32_t width, int32_t height, int32_t bytesPerPixel, int32_t frameSize);
    // Copies one frame (at least frame size bytes) into the next slot, then names it in the header.
    void WriteFrame(std::span<const uint8_t> pixels);
    // For a writer that draws the next frame in place: the frame size bytes of
    // the slot it goes to, null when the channel was not created here. A reader
    // may still be copying the frame written there ten frames ago.
    uint8_t* NextSlot() const;
    // The slot (0 .. 9) the next frame goes to.
    int32_t NextSlotNumber() const { return writeCount % kSlotCount; }
    // Names the frame drawn into NextSlot in the header, as WriteFrame does after its copy.
    void PublishNext();
    // No frame is current any more; the next one written is index 0.
    void Reset();
    // Clears the sizes and closes (and, for the writer, removes) the object.
    void Close();

    // Reader side: opens an existing channel read-only after checking its
    // header; frames are then copied out with pread, nothing is mapped.
    bool Open(int32_t id);
    // Copies the newest frame into `destination` (at least frame size bytes) and
    // stores its index in `*lastIndex`. False without a frame, with a last index
    // below 0, or with `onlyNew` when the newest is `*lastIndex` already.
    bool ReadFrame(int32_t* lastIndex, std::span<uint8_t> destination, bool onlyNew) const;

    int32_t WriteCount() const { return writeCount; }
    int32_t Width() const { return width; }
    int32_t Height() const { return height; }
    int32_t BytesPerPixel() const { return bytesPerPixel; }
    int32_t FrameSize() const { return frameSize; }

private:
    // Stores the latest-index field, after everything written before it.
    void PublishLatest(int32_t index);
    static bool IsValidFormat(int32_t width, int32_t height, int32_t bytesPerPixel, int32_t frameSize);
    static int64_t ObjectSize(int32_t frameSize) { return kHeaderSize + int64_t(kSlotCount) * frameSize; }
    // Within the object: the format was checked to fit in int32 when it was set.
    int32_t SlotOffset(int32_t index) const { return kHeaderSize + (index % kSlotCount) * frameSize; }

protected:
    // The index the next frame gets; from INT32_MAX it starts again at 0.
    int32_t writeCount = 0;

private:
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerPixel = 0;
    int32_t frameSize = 0;
};
