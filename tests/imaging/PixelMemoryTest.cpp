/*
 * Checks that the PixelMemory factories return usable arrays at the promised alignment and refuse
 * sizes that cannot be aligned. One loop runs each maker against each size, so a new factory or
 * size needs just a new table entry. Zeroes are read before the loop writes its own bytes, and
 * that order has to stay.
 */
#include "imaging/PixelMemory.h"

#include <gtest/gtest.h>

#include <functional>

using KETA::PixelMemory;

namespace {

bool StartsOn(const uint8_t* bytes, size_t alignment)
{
    return reinterpret_cast<uintptr_t>(bytes) % alignment == 0;
}

} // namespace

// Every form gives `n` usable bytes from a start on a cache line, or on a
// page from the threshold on; the zeroed forms hold zeroes.
TEST(PixelMemory, ArraysStartOnALineOrAPageAndHoldTheirBytes)
{
    struct Maker {
        const char* name;
        std::function<std::shared_ptr<uint8_t[]>(size_t)> make;
        bool zeroed;
    };
    // The unique forms are wrapped in a shared_ptr so that one signature fits the five makers.
    const Maker makers[] = {
        {"unique", [](size_t n) { return std::shared_ptr<uint8_t[]>(PixelMemory::Uninitialised(n)); }, false},
        {"unique zeroed", [](size_t n) { return std::shared_ptr<uint8_t[]>(PixelMemory::Zeroed(n)); }, true},
        {"shared", PixelMemory::SharedUninitialised, false},
        {"shared zeroed", PixelMemory::SharedZeroed, true},
        {"untouched zeroes", PixelMemory::SharedUntouchedZeroes, true},
    };
    // Two sizes straddle the threshold by one byte, where the expected alignment changes from line
    // to page; at size 1 the first and last byte are the same.
    const size_t sizes[] = {
        1, 100, PixelMemory::kPageStartFrom - 1, PixelMemory::kPageStartFrom, size_t{1920} * 1080 * 4 + 12};
    for (const Maker& maker : makers) {
        for (size_t n : sizes) {
            const std::shared_ptr<uint8_t[]> bytes = maker.make(n);
            ASSERT_NE(bytes, nullptr) << maker.name << " " << n;
            const size_t alignment
                = n >= PixelMemory::kPageStartFrom ? PixelMemory::kPageBytes : PixelMemory::kLineBytes;
            EXPECT_TRUE(StartsOn(bytes.get(), alignment)) << maker.name << " " << n;
            if (maker.zeroed) {
                EXPECT_EQ(bytes[0], 0) << maker.name << " " << n;
                EXPECT_EQ(bytes[n - 1], 0) << maker.name << " " << n;
            }
            // The last byte is the array's own (the sanitizer build watches).
            bytes[0] = 1;
            bytes[n - 1] = 1;
        }
    }
}

TEST(PixelMemory, RefusesASizeNoAlignmentCanHold)
{
    // Only ten values lie above this size, so rounding it up to a line or page multiple would wrap
    // round to zero.
    EXPECT_THROW(PixelMemory::Uninitialised(SIZE_MAX - 10), std::bad_alloc);
    EXPECT_THROW(PixelMemory::SharedUntouchedZeroes(SIZE_MAX - 10), std::bad_alloc);
}
