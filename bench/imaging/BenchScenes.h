// The scene shapes the compositor benchmarks draw, as pictures placed on an
// output, and the milliseconds of one render of them; shared by the
// compositor benchmarks and the service benchmark, which sets the figures of
// one render beside those of the whole service.
#pragma once

#include "BenchImages.h"

#include "imaging/Pipeline.h"

#include <memory>
#include <utility>
#include <vector>

namespace qvxbench {

inline constexpr Size kCamera{1920, 1080};
inline constexpr Size kTileCamera{1280, 720};

struct BenchScene {
    std::vector<std::unique_ptr<KETA::SimpleImageBuffer>> sources;
    std::vector<std::pair<KETA::NormalizedRect, int32_t>> placements; // target, z-order, per source

    void Add(std::unique_ptr<KETA::SimpleImageBuffer> source, KETA::NormalizedRect target, int32_t zOrder);
    std::unique_ptr<KETA::Pipeline> Build(const KETA::ImageFormat& output) const;
};

// One camera over the whole output.
BenchScene FullScreen();
// The frame size the pixman peer scales: the bilinear path head to head.
BenchScene FullScreen720p();
// A camera under a whole-frame still picture of alpha `alpha`.
BenchScene Watermark(uint8_t alpha = 96);
BenchScene Tiled(int32_t columns, int32_t rows);
// A camera shown at an eighth of the output (pre-reduced).
BenchScene OneEighth();

// Best of a few renders of `scene` onto an output of `size` after its
// clearing first render, with the worker pool's current threads.
double RenderMs(const BenchScene& scene, Size size);
// The same in CPU time of the calling thread: with one worker, the CPU that
// one render costs.
double RenderCpuMs(const BenchScene& scene, Size size);
// The same with the caches emptied before each render: what it costs when its
// sources and output come from memory, as a picture just received from
// another process and the next of a channel's slots do.
double RenderColdCpuMs(const BenchScene& scene, Size size);

} // namespace qvxbench
