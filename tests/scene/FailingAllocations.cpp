/*
 * Runs the plain and nothrow operator new through malloc behind a per-thread size limit, which a
 * guard object sets and its destructor puts back, so guards must end in reverse order on the
 * thread that made them.
 */
#include "tests/scene/FailingAllocations.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace {

// 0: nothing fails.
thread_local size_t failFrom = 0;

void* Allocate(size_t size)
{
    // With a limit of 16384, a request for 16383 bytes still goes through and one for 16384
    // throws.
    if (failFrom != 0 && size >= failFrom)
        throw std::bad_alloc();
    // malloc(0) may return null, which would pass for exhaustion, while operator new must give a
    // non-null pointer even for zero bytes.
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void* AllocateOrNull(size_t size) noexcept
{
    // An exception leaving this noexcept function would end the program, so it becomes null here.
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

FailingAllocations::FailingAllocations(size_t bytes)
    : previous(std::exchange(failFrom, bytes))
{}

FailingAllocations::~FailingAllocations()
{
    failFrom = previous;
}

// Every form that is not over-aligned, so that each block is freed as it was
// made (the over-aligned forms keep their own pair).
void* operator new(size_t size)
{
    return Allocate(size);
}

void* operator new[](size_t size)
{
    return Allocate(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return AllocateOrNull(size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return AllocateOrNull(size);
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}

void operator delete[](void* block, size_t) noexcept
{
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
