// A pipeline's own intermediate image: a zero-filled buffer of a fixed format
// with counted read locks and an exclusive write lock, owned by its pipeline.
#pragma once

#include "imaging/IImageBuffer.h"
#include "imaging/PixelMemory.h"
#include "platform/Mutex.h"

namespace KETA {

class SimpleImageBuffer final : public IImageBuffer {
public:
    SimpleImageBuffer(const ImageFormat& format, bool isStatic);
    SimpleImageBuffer(const SimpleImageBuffer&) = delete;
    SimpleImageBuffer& operator=(const SimpleImageBuffer&) = delete;
    ~SimpleImageBuffer() = default;

    // Succeeds only for this buffer's exact format while it is not write-locked;
    // counts a reader even when the buffer has no data.
    const uint8_t* LockRead(const ImageFormat& format) override;
    // The format is not compared; succeeds only with no lock of any kind held.
    uint8_t* LockWrite(const ImageFormat& format) override;
    uint8_t Unlock(const uint8_t* data) override;
    const ImageFormat* GetFormat() override { return &format; }
    bool IsStatic() override { return isStatic; }
    void SetNeedsClear() override;
    bool NeedsClear() override;
    void ResetNeedsClear() override;

private:
    PixelMemory::Unique data;
    const ImageFormat format;
    Mutex mutex;
    bool writeLocked GUARDED_BY(mutex) = false;
    int32_t readers GUARDED_BY(mutex) = 0;
    const bool isStatic;
    bool needsClear GUARDED_BY(mutex) = true;
};

} // namespace KETA
