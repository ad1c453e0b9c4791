#include "imaging/PixelMemory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace KETA {

namespace {

// Before the start: the address of the block that holds the array.
constexpr size_t kHeaderBytes = sizeof(void*);

// A block from malloc (or calloc) long enough for `n` bytes from an aligned
// start past the header. Not aligned_alloc: glibc maps a large aligned block
// afresh at every call, and faulting in a frame's pages again costs more
// than the whole frame's copy.
uint8_t* AlignedStart(size_t n, bool zeroed)
{
    const size_t alignment = PixelMemory::StartAlignment(n);
    if (n > SIZE_MAX - alignment - kHeaderBytes)
        throw std::bad_alloc();
    const size_t length = n + alignment + kHeaderBytes;
    void* block = zeroed ? std::calloc(length, 1) : std::malloc(length);
    if (block == nullptr)
        throw std::bad_alloc();
    const uintptr_t first = reinterpret_cast<uintptr_t>(block) + kHeaderBytes;
    auto* start = reinterpret_cast<uint8_t*>((first + alignment - 1) / alignment * alignment);
    std::memcpy(start - kHeaderBytes, &block, kHeaderBytes);
    return start;
}

} // namespace

void PixelMemory::Free::operator()(uint8_t* bytes) const
{
    if (bytes == nullptr)
        return;
    void* block = nullptr;
    std::memcpy(&block, bytes - kHeaderBytes, kHeaderBytes);
    std::free(block);
}

PixelMemory::Unique PixelMemory::Uninitialised(size_t n)
{
    return Unique(AlignedStart(n, false));
}

PixelMemory::Unique PixelMemory::Zeroed(size_t n)
{
    Unique bytes = Uninitialised(n);
    std::memset(bytes.get(), 0, n);
    return bytes;
}

std::shared_ptr<uint8_t[]> PixelMemory::SharedUninitialised(size_t n)
{
    return std::shared_ptr<uint8_t[]>(Uninitialised(n));
}

std::shared_ptr<uint8_t[]> PixelMemory::SharedZeroed(size_t n)
{
    return std::shared_ptr<uint8_t[]>(Zeroed(n));
}

std::shared_ptr<uint8_t[]> PixelMemory::SharedUntouchedZeroes(size_t n)
{
    return std::shared_ptr<uint8_t[]>(Unique(AlignedStart(n, true)));
}

} // namespace KETA
