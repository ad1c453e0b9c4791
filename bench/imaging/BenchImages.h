// Pictures and the memcpy floor shared by the compositor benchmarks.
#pragma once

#include "imaging/SimpleImageBuffer.h"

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

// Milliseconds of one plain memcpy of a frame of `size` (best of a few).
double MemcpyFloorMs(Size size);

// Reports ms per frame, and its ratio to the memcpy floor of `output`.
void ReportPerFrame(benchmark::State& state, double elapsedMs, Size output);

} // namespace qvxbench
