// The direct pipeline fitting a camera frame into a device's fixed size, both
// ways between 1920 x 1080 and 1280 x 720, against one memcpy of the output.

#include "BenchImages.h"

#include "imaging/DirectPipeline.h"

#include <chrono>

using namespace qvxbench;

namespace {

void Fit(benchmark::State& state, Size from, Size to)
{
    const auto source = MakeNaturalImage(from, false);
    KETA::SimpleImageBuffer output(RgbaFormat(to), false);
    KETA::DirectPipeline pipeline;
    KETA::SourceParams params;
    params.format = *source->GetFormat();
    params.source = {0, 0, from.width, from.height};
    params.target = {0.0, 0.0, 1.0, 1.0};
    pipeline.AddSource(source.get(), params, 0);
    pipeline.Compile(*output.GetFormat());
    pipeline.Render(&output, 0); // the clearing first render

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(pipeline.Render(&output, 0));
    ReportPerFrame(state,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), to);
}

BENCHMARK_CAPTURE(Fit, down, Size{1920, 1080}, Size{1280, 720})
    ->Name("DirectPipeline/1920x1080to1280x720")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Fit, up, Size{1280, 720}, Size{1920, 1080})
    ->Name("DirectPipeline/1280x720to1920x1080")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
