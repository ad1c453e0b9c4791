#include "platform/RequestBufferPool.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t InHugePages(size_t size)
{
    return (size + kHugePage - 1) / kHugePage * kHugePage;
}

// A large buffer is made of whole huge pages when that costs at most a 64th
// more (a 1080p or 2160p RGBA frame message): the kernel's copy of a request
// into it, and every later pass over its frame, miss the TLB far less.
bool OnHugePages(size_t size)
{
    return size >= kHugePage && InHugePages(size) - size <= size / 64;
}

uint8_t* MapHugePages(size_t size)
{
    const size_t length = InHugePages(size);
    // A huge page more than needed, so that a start on a huge page lies within.
    void* mapped
        = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto first = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = (first + kHugePage - 1) & ~(kHugePage - 1);
    if (start > first)
        munmap(mapped, start - first);
    // The start lies less than a huge page in, so some of the mapping is always past the end.
    const uintptr_t end = start + length;
    munmap(reinterpret_cast<void*>(end), first + length + kHugePage - end);
    // Only a hint: without huge pages the buffer works the same.
    madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    return reinterpret_cast<uint8_t*>(start);
}

void Release(uint8_t* bytes, size_t size, bool mapped)
{
    if (mapped)
        munmap(bytes, InHugePages(size));
    else
        delete[] bytes;
}

} // namespace

void RequestBufferPool::Return::operator()(uint8_t* bytes) const
{
    if (bytes == nullptr)
        return;
    if (recycled) {
        if (const std::shared_ptr<RequestBufferPool> owner = pool.lock()) {
            owner->Keep(bytes, size, mapped);
            return;
        }
    }
    Release(bytes, size, mapped);
}

RequestBufferPool::Buffer RequestBufferPool::Unpooled(size_t size)
{
    return Buffer(new uint8_t[size], Return({}, size, false));
}

std::shared_ptr<RequestBufferPool> RequestBufferPool::Make(size_t largest)
{
    return std::shared_ptr<RequestBufferPool>(new RequestBufferPool(largest));
}

RequestBufferPool::Buffer RequestBufferPool::New(size_t size)
{
    if (size > largest)
        return Unpooled(size);
    // Only buffers that are used again: their pages are faulted in once.
    const bool mapped = OnHugePages(size);
    return Buffer(mapped ? MapHugePages(size) : new uint8_t[size], Return(weak_from_this(), size, mapped));
}

RequestBufferPool::Buffer RequestBufferPool::Reuse(size_t length)
{
    ScopedLock lock(mutex);
    if (!kept || kept.get_deleter().size != length || lent != nullptr)
        return Buffer();
    const bool mapped = kept.get_deleter().mapped;
    lent = kept.get();
    // Back here whatever becomes of the request: it was held before it.
    return Buffer(kept.release(), Return(weak_from_this(), length, mapped, true));
}

void RequestBufferPool::Delivered(const uint8_t* bytes, size_t length)
{
    // Freed after the lock.
    Buffer stale;
    ScopedLock lock(mutex);
    if (bytes == lent)
        lent = nullptr;
    // The peer sends another size now: the kept buffer would only lie idle.
    if (kept && kept.get_deleter().size != length)
        stale.swap(kept);
}

size_t RequestBufferPool::KeptBytes() const
{
    ScopedLock lock(mutex);
    return kept ? kept.get_deleter().Size() : 0;
}

void RequestBufferPool::Keep(uint8_t* bytes, size_t size, bool mapped)
{
    // Kept without the pool: once replaced or left at the pool's end, it is only freed.
    Buffer older(bytes, Return({}, size, mapped));
    ScopedLock lock(mutex);
    if (bytes == lent)
        lent = nullptr;
    // The newest stays: it is the size the peer sends now.
    kept.swap(older);
    // `older` goes after the lock.
}
