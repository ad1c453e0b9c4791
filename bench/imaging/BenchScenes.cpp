/*
 * Builds scenes of pictures with target rectangles and times how long the compositor takes to
 * render them. A scene owns its pictures, while the pipeline built from it is given plain pointers
 * to them, so the scene must outlive the pipeline. The timing functions share one loop and differ
 * in the clock they pass and in what runs before each render.
 */
#include "BenchScenes.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <unistd.h>
#include <vector>

namespace qvxbench {

void BenchScene::Add(
    std::unique_ptr<KETA::SimpleImageBuffer> source, KETA::NormalizedRect target, int32_t zOrder)
{
    // The two vectors are matched by index in Build, so they must grow together.
    sources.push_back(std::move(source));
    placements.emplace_back(target, zOrder);
}

std::unique_ptr<KETA::Pipeline> BenchScene::Build(const KETA::ImageFormat& output) const
{
    auto pipeline = std::make_unique<KETA::Pipeline>();
    for (size_t i = 0; i < sources.size(); ++i) {
        KETA::SourceParams params;
        params.format = *sources[i]->GetFormat();
        // The source rectangle covers the whole picture; only the target decides scaling and
        // position.
        params.source = {0, 0, params.format.width, params.format.height};
        params.target = placements[i].first;
        pipeline->AddSource(sources[i].get(), params, placements[i].second);
    }
    pipeline->Compile(output);
    return pipeline;
}

BenchScene FullScreen()
{
    BenchScene scene;
    scene.Add(MakeNaturalImage(kCamera, false), {0, 0, 1, 1}, 0);
    return scene;
}

BenchScene FullScreen720p()
{
    BenchScene scene;
    scene.Add(MakeNaturalImage(kTileCamera, false), {0, 0, 1, 1}, 0);
    return scene;
}

BenchScene Watermark(uint8_t alpha)
{
    BenchScene scene;
    scene.Add(MakeNaturalImage(kCamera, false), {0, 0, 1, 1}, 0);
    // Marked static, unlike the camera, so RenderIntoSlots leaves this picture unchanged between
    // renders.
    scene.Add(MakeNaturalImage(kCamera, true, alpha), {0, 0, 1, 1}, -1);
    return scene;
}

BenchScene Tiled(int32_t columns, int32_t rows)
{
    BenchScene scene;
    for (int32_t i = 0; i < columns * rows; ++i) {
        // The row comes from integer division, done before the cast. With 4 columns and 2 rows,
        // tile 5 is in column 1 of row 1: its corner is at 0.25, 0.5 and its size 0.25 by 0.5.
        const KETA::NormalizedRect target{static_cast<double>(i % columns) / columns,
            static_cast<double>(i / columns) / rows, 1.0 / columns, 1.0 / rows};
        scene.Add(MakeNaturalImage(kTileCamera, false), target, i);
    }
    return scene;
}

BenchScene OneEighth()
{
    BenchScene scene;
    // On a 1920 x 1080 output this is 240 x 135 pixels with its corner at 1440, 810.
    scene.Add(MakeNaturalImage(kCamera, false), {0.75, 0.75, 0.125, 0.125}, 0);
    return scene;
}

namespace {

// Twice the last-level cache: a line written in each 64 bytes of it pushes out
// what a render reads and writes next, so that it comes from memory. Written
// line by line, as a large memset may bypass the caches.
class CacheSweep {
public:
    // sysconf gives -1 or 0 where the cache size is not known; that becomes 0 and then the least
    // size, 64 MiB. A 96 MiB cache gives 192 MiB, and nothing goes above 1 GiB.
    CacheSweep()
        : lines(std::clamp(size_t(std::max(sysconf(_SC_LEVEL3_CACHE_SIZE), 0L)) * 2, kLeast, kMost))
    {}
    void operator()()
    {
        for (size_t i = 0; i < lines.size(); i += 64)
            ++lines[i];
        benchmark::DoNotOptimize(lines.data());
        benchmark::ClobberMemory();
    }

private:
    static constexpr size_t kLeast = size_t{64} << 20;
    static constexpr size_t kMost = size_t{1} << 30;
    std::vector<uint8_t> lines;
};

// The first render, which clears the output, is not timed. `before` runs ahead of the clock's
// start, so its cost stays out of the result, and the best of eight leaves out passing
// disturbances.
template <typename Clock>
double BestRenderMs(
    const BenchScene& scene, Size size, const Clock& nowMs, const std::function<void()>& before = [] {})
{
    const std::unique_ptr<KETA::Pipeline> pipeline = scene.Build(RgbaFormat(size));
    KETA::SimpleImageBuffer output(RgbaFormat(size), false);
    pipeline->Render(&output, 0);
    double best = 1e9;
    for (int i = 0; i < 8; ++i) {
        before();
        const double start = nowMs();
        pipeline->Render(&output, 0);
        best = std::min(best, nowMs() - start);
    }
    return best;
}

} // namespace

double RenderMs(const BenchScene& scene, Size size)
{
    return BestRenderMs(scene, size, [] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    });
}

double RenderCpuMs(const BenchScene& scene, Size size)
{
    // Only the calling thread's CPU time counts, so work done by other pool threads is missing
    // from the figure.
    return BestRenderMs(scene, size, ThreadCpuMs);
}

double RenderColdCpuMs(const BenchScene& scene, Size size)
{
    CacheSweep sweep;
    // std::function copies what it is given; std::ref avoids copying the sweep's large buffer.
    return BestRenderMs(scene, size, ThreadCpuMs, std::ref(sweep));
}

} // namespace qvxbench
