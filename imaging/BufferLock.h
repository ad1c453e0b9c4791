// One read or write lock on an image buffer, released when the owner goes, so
// no path of a render can leave a source or an output locked.
#pragma once

#include "imaging/IImageBuffer.h"

namespace KETA {

class BufferLock {
public:
    BufferLock() = default;
    // A lock whose data is null holds nothing.
    static BufferLock Read(IImageBuffer* buffer, const ImageFormat& format);
    static BufferLock Write(IImageBuffer* buffer, const ImageFormat& format);

    BufferLock(BufferLock&& other) noexcept;
    BufferLock& operator=(BufferLock&& other) noexcept;
    BufferLock(const BufferLock&) = delete;
    BufferLock& operator=(const BufferLock&) = delete;
    ~BufferLock() { Release(); }

    explicit operator bool() const { return data != nullptr; }
    const uint8_t* Data() const { return data; }
    // Null for a read lock.
    uint8_t* WritableData() const { return writable; }
    void Release();

private:
    IImageBuffer* buffer = nullptr;
    const uint8_t* data = nullptr;
    uint8_t* writable = nullptr;
};

} // namespace KETA
