// Pictures and the memcpy floor shared by the compositor benchmarks.
#pragma once

#include "imaging/PixelMemory.h"
#include "imaging/SimpleImageBuffer.h"
#include "imaging/WorkerPool.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qvxbench {

struct Size {
    int32_t width;
    int32_t height;

    std::string Name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

inline constexpr Size kOutputSizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};

KETA::ImageFormat RgbaFormat(Size size);

// Smooth gradients with a little grain, as a camera picture.
std::unique_ptr<KETA::SimpleImageBuffer> MakeNaturalImage(Size size, bool isStatic, uint8_t alpha = 255);
// Every byte random (alpha too, unless `opaque`).
std::unique_ptr<KETA::SimpleImageBuffer> MakeNoiseImage(Size size, bool opaque);

// `n` bytes of `value`, starting where the service's own images start.
KETA::PixelMemory::Unique FilledBytes(size_t n, uint8_t value);

// Milliseconds of one plain memcpy of a frame of `size` (best of a few).
double MemcpyFloorMs(Size size);

// The CPU time of the calling thread so far, in milliseconds.
double ThreadCpuMs();

// Reports ms per frame, and its ratio to the memcpy floor of `output`;
// returns the ms per frame.
double ReportPerFrame(benchmark::State& state, double elapsedMs, Size output);

// Work shared by the process's worker pool for one benchmark: every core the
// process may run on (0), or that many threads.
class WorkerScope {
public:
    explicit WorkerScope(size_t workers) { KETA::WorkerPool::Get().SetThreadCount(workers); }
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;
    ~WorkerScope() { KETA::WorkerPool::Get().SetThreadCount(0); }
};

// Each benchmark runs with every core (under its plain name) and with one
// worker (the name with "/workers:1").
inline constexpr size_t kWorkerCounts[] = {0, 1};
inline std::string WorkersSuffix(size_t workers)
{
    return workers == 0 ? "" : "/workers:" + std::to_string(workers);
}

} // namespace qvxbench
