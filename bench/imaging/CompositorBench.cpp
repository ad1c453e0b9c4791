// Compile and Render of the scene compositor for the scene shapes that matter:
// one full-screen camera, a camera under a watermark, 8 and 32 tiled cameras,
// and a camera shown at an eighth of the output (pre-reduced).

#include "BenchImages.h"

#include "imaging/Pipeline.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

using namespace qvxbench;

namespace {

constexpr Size kCamera{1920, 1080};
constexpr Size kTileCamera{1280, 720};

struct Scene {
    std::vector<std::unique_ptr<KETA::SimpleImageBuffer>> sources;
    std::vector<std::pair<KETA::NormalizedRect, int32_t>> placements; // target, z-order, per source

    void Add(std::unique_ptr<KETA::SimpleImageBuffer> source, KETA::NormalizedRect target, int32_t zOrder)
    {
        sources.push_back(std::move(source));
        placements.emplace_back(target, zOrder);
    }

    std::unique_ptr<KETA::Pipeline> Build(const KETA::ImageFormat& output) const
    {
        auto pipeline = std::make_unique<KETA::Pipeline>();
        for (size_t i = 0; i < sources.size(); ++i) {
            KETA::SourceParams params;
            params.format = *sources[i]->GetFormat();
            params.source = {0, 0, params.format.width, params.format.height};
            params.target = placements[i].first;
            pipeline->AddSource(sources[i].get(), params, placements[i].second);
        }
        pipeline->Compile(output);
        return pipeline;
    }
};

Scene FullScreen()
{
    Scene scene;
    scene.Add(MakeNaturalImage(kCamera, false), {0, 0, 1, 1}, 0);
    return scene;
}

Scene Watermark()
{
    Scene scene;
    scene.Add(MakeNaturalImage(kCamera, false), {0, 0, 1, 1}, 0);
    scene.Add(MakeNaturalImage(kCamera, true, 96), {0, 0, 1, 1}, -1);
    return scene;
}

Scene Tiled(int32_t columns, int32_t rows)
{
    Scene scene;
    for (int32_t i = 0; i < columns * rows; ++i) {
        const KETA::NormalizedRect target{static_cast<double>(i % columns) / columns,
            static_cast<double>(i / columns) / rows, 1.0 / columns, 1.0 / rows};
        scene.Add(MakeNaturalImage(kTileCamera, false), target, i);
    }
    return scene;
}

Scene OneEighth()
{
    Scene scene;
    scene.Add(MakeNaturalImage(kCamera, false), {0.75, 0.75, 0.125, 0.125}, 0);
    return scene;
}

const std::pair<const char*, std::function<Scene()>> kScenes[] = {
    {"FullScreen", FullScreen},
    {"Watermark", Watermark},
    {"Tiled8", [] { return Tiled(4, 2); }},
    {"Tiled32", [] { return Tiled(8, 4); }},
    {"OneEighth", OneEighth},
};

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Compile(benchmark::State& state, const std::function<Scene()>& make, Size size)
{
    const Scene scene = make();
    const KETA::ImageFormat format = RgbaFormat(size);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(scene.Build(format));
    ReportPerFrame(state, MsSince(start), size);
}

void Render(benchmark::State& state, const std::function<Scene()>& make, Size size)
{
    const Scene scene = make();
    const KETA::ImageFormat format = RgbaFormat(size);
    const std::unique_ptr<KETA::Pipeline> pipeline = scene.Build(format);
    KETA::SimpleImageBuffer output(format, false);
    pipeline->Render(&output, 0); // the clearing first render
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(pipeline->Render(&output, 0));
    ReportPerFrame(state, MsSince(start), size);
}

void Memcpy(benchmark::State& state, Size size)
{
    const auto bytes = static_cast<size_t>(RgbaFormat(size).ByteCount());
    std::vector<uint8_t> from(bytes, 1);
    std::vector<uint8_t> to(bytes, 0);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    ReportPerFrame(state, MsSince(start), size);
}

int Register()
{
    for (const Size& size : kOutputSizes) {
        benchmark::RegisterBenchmark(("Memcpy/" + size.Name()).c_str(), Memcpy, size)
            ->Unit(benchmark::kMillisecond);
        for (const auto& [name, make] : kScenes) {
            benchmark::RegisterBenchmark(
                ("Compile/" + std::string(name) + "/" + size.Name()).c_str(), Compile, make, size)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(
                ("Render/" + std::string(name) + "/" + size.Name()).c_str(), Render, make, size)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return 0;
}

const int registered = Register();

} // namespace
