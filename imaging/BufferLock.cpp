/*
 * Takes locks on image buffers and gives them back. The buffer pointer is kept only when locking
 * returned data, so that pointer alone decides whether Release unlocks, and a move empties its
 * source to keep one owner per lock.
 */
#include "imaging/BufferLock.h"

#include <utility>

namespace KETA {

BufferLock BufferLock::Read(IImageBuffer* buffer, const ImageFormat& format)
{
    BufferLock lock;
    if (buffer == nullptr)
        return lock;
    lock.data = buffer->LockRead(format);
    if (lock.data != nullptr)
        lock.buffer = buffer;
    return lock;
}

BufferLock BufferLock::Write(IImageBuffer* buffer, const ImageFormat& format)
{
    BufferLock lock;
    if (buffer == nullptr)
        return lock;
    lock.writable = buffer->LockWrite(format);
    lock.data = lock.writable;
    if (lock.data != nullptr)
        lock.buffer = buffer;
    return lock;
}

BufferLock::BufferLock(BufferLock&& other) noexcept
    : buffer(std::exchange(other.buffer, nullptr))
    , data(std::exchange(other.data, nullptr))
    , writable(std::exchange(other.writable, nullptr))
{}

BufferLock& BufferLock::operator=(BufferLock&& other) noexcept
{
    if (this != &other) {
        // The lock held so far goes first: overwriting the fields would lose the pointer needed to
        // unlock it.
        Release();
        buffer = std::exchange(other.buffer, nullptr);
        data = std::exchange(other.data, nullptr);
        writable = std::exchange(other.writable, nullptr);
    }
    return *this;
}

void BufferLock::Release()
{
    if (buffer != nullptr)
        buffer->Unlock(data);
    // Cleared so that the destructor, after an explicit Release, does not unlock again.
    buffer = nullptr;
    data = nullptr;
    writable = nullptr;
}

} // namespace KETA
