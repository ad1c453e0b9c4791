// A lockable pixel buffer: what the pipelines read their sources from and write
// their output to. Owners delete the concrete type, never through this interface.
#pragma once

#include "imaging/ImageFormat.h"

#include <cstdint>

namespace KETA {

class IImageBuffer {
public:
    // Unlock results.
    static constexpr uint8_t kUnlocked = 0;
    static constexpr uint8_t kUnlockNullData = 254;
    static constexpr uint8_t kUnlockNothingLocked = 255;

    // Pixel data for reading in `format`, or null when the buffer cannot be read so.
    virtual const uint8_t* LockRead(const ImageFormat& format) = 0;
    // Pixel data for writing, or null.
    virtual uint8_t* LockWrite(const ImageFormat& format) = 0;
    // Ends one LockRead or LockWrite.
    virtual uint8_t Unlock(const uint8_t* data) = 0;
    // The buffer's current format; valid as long as the buffer.
    virtual const ImageFormat* GetFormat() = 0;
    // The content never changes after it was first filled.
    virtual bool IsStatic() = 0;
    // A pipeline raises this on its output after compiling; the next render
    // zero-fills the output before drawing and lowers it.
    virtual void SetNeedsClear() = 0;
    virtual bool NeedsClear() = 0;
    virtual void ResetNeedsClear() = 0;

protected:
    IImageBuffer() = default;
    IImageBuffer(const IImageBuffer&) = default;
    IImageBuffer& operator=(const IImageBuffer&) = default;
    ~IImageBuffer() = default;
};

} // namespace KETA
