// Where the pixel arrays of the service's own images start: a large one on a
// page, a small one on a cache line. A copy or a blend between two of them
// then costs the same wherever the heap put them: the heap's 16-byte starts
// put source and target at different offsets into their cache lines three
// times in four, and the copy's loads then straddle lines. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace KETA {

class PixelMemory {
public:
    static constexpr size_t kPageBytes = 4096;
    static constexpr size_t kLineBytes = 64;
    // From this size on an array starts on a page: the page or so it may
    // leave unused before its start is then about a 16th of it at most.
    static constexpr size_t kPageStartFrom = 64 * 1024;

    static constexpr size_t StartAlignment(size_t bytes)
    {
        return bytes >= kPageStartFrom ? kPageBytes : kLineBytes;
    }

    struct Free {
        void operator()(uint8_t* bytes) const;
    };
    using Unique = std::unique_ptr<uint8_t[], Free>;

    // `n` uninitialised bytes; throws std::bad_alloc when there is no memory.
    static Unique Uninitialised(size_t n);
    // `n` zeroes, written now, as a buffer about to be drawn into wants them.
    static Unique Zeroed(size_t n);
    // The same, shared.
    static std::shared_ptr<uint8_t[]> SharedUninitialised(size_t n);
    static std::shared_ptr<uint8_t[]> SharedZeroed(size_t n);
    // `n` zeroes from calloc, whose pages cost nothing until they are touched
    // when the heap maps them afresh.
    static std::shared_ptr<uint8_t[]> SharedUntouchedZeroes(size_t n);
};

} // namespace KETA
