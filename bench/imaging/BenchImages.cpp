/*
 * Makes the pictures the benchmarks draw and turns elapsed times into figures relative to a plain
 * memory copy. Pictures are four bytes a pixel without row padding, and their random generators
 * have fixed seeds, so runs with the same library compare the same content. The report measures
 * its copy floor afresh on each call, after the caller has taken its own time.
 */
#include "BenchImages.h"

#include "platform/ThreadCpuTime.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace qvxbench {

KETA::ImageFormat RgbaFormat(Size size)
{
    return {4 * size.width, 4, size.width, size.height};
}

std::unique_ptr<KETA::SimpleImageBuffer> MakeNaturalImage(Size size, bool isStatic, uint8_t alpha)
{
    const KETA::ImageFormat format = RgbaFormat(size);
    auto image = std::make_unique<KETA::SimpleImageBuffer>(format, isStatic);
    uint8_t* data = image->LockWrite(format);
    std::minstd_rand grain(7);
    for (int32_t y = 0; y < size.height; ++y) {
        uint8_t* row = data + static_cast<size_t>(y) * format.stride;
        for (int32_t x = 0; x < size.width; ++x) {
            // The remainder 0 to 6 becomes -3 to 3; the cast to int comes before the subtraction,
            // which would wrap in unsigned arithmetic. One value shifts all three colours of a
            // pixel.
            const int noise = static_cast<int>(grain() % 7) - 3;
            row[4 * x] = static_cast<uint8_t>(std::clamp(x * 255 / size.width + noise, 0, 255));
            row[4 * x + 1] = static_cast<uint8_t>(std::clamp(y * 255 / size.height + noise, 0, 255));
            // The clamp matters on large pictures: at x = 3839, y = 0 the sum is 128 + 239 = 367
            // before noise, held to 255.
            row[4 * x + 2] = static_cast<uint8_t>(std::clamp(128 + (x - y) / 16 + noise, 0, 255));
            row[4 * x + 3] = alpha;
        }
    }
    image->Unlock(data);
    return image;
}

std::unique_ptr<KETA::SimpleImageBuffer> MakeNoiseImage(Size size, bool opaque)
{
    const KETA::ImageFormat format = RgbaFormat(size);
    auto image = std::make_unique<KETA::SimpleImageBuffer>(format, false);
    uint8_t* data = image->LockWrite(format);
    std::mt19937 random(11);
    // No random number is drawn for an opaque alpha byte, so the opaque picture also differs in
    // its colours from the other one of the same size.
    for (int64_t i = 0; i < format.ByteCount(); ++i)
        data[i] = (opaque && i % 4 == 3) ? 255 : static_cast<uint8_t>(random());
    image->Unlock(data);
    return image;
}

KETA::PixelMemory::Unique FilledBytes(size_t n, uint8_t value)
{
    KETA::PixelMemory::Unique bytes = KETA::PixelMemory::Uninitialised(n);
    std::memset(bytes.get(), value, n);
    return bytes;
}

double MemcpyFloorMs(Size size)
{
    const auto bytes = static_cast<size_t>(RgbaFormat(size).ByteCount());
    // Filling both buffers touches their pages before the clock starts, so page faults stay out of
    // the copy's time.
    const KETA::PixelMemory::Unique from = FilledBytes(bytes, 1);
    const KETA::PixelMemory::Unique to = FilledBytes(bytes, 0);
    double best = 1e9;
    for (int i = 0; i < 8; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(to.get(), from.get(), bytes);
        // Keeps the compiler from removing a copy whose result nobody reads.
        benchmark::ClobberMemory();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

double ThreadCpuMs()
{
    return std::chrono::duration<double, std::milli>(ThreadCpuTime()).count();
}

double ReportPerFrame(benchmark::State& state, double elapsedMs, Size output)
{
    // With no iterations the figure is 0 rather than a division by zero.
    const double perFrame
        = state.iterations() > 0 ? elapsedMs / static_cast<double>(state.iterations()) : 0.0;
    state.counters["ms_per_frame"] = perFrame;
    state.counters["x_memcpy"] = perFrame / MemcpyFloorMs(output);
    state.counters["workers"] = static_cast<double>(KETA::WorkerPool::Get().ThreadCount());
    return perFrame;
}

} // namespace qvxbench
