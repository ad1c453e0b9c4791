// The direct pipeline fitting a camera frame into a device's fixed size, both
// ways between 1920 x 1080 and 1280 x 720, against one memcpy of the output
// and (x_pixman) a bilinear scale between the same sizes; on every core and
// on one worker.

#include "BenchImages.h"
#include "PixmanPeers.h"

#include "imaging/DirectPipeline.h"

#include <chrono>
#include <string>
#include <utility>

using namespace qvxbench;

namespace {

void Fit(benchmark::State& state, Size from, Size to, size_t workers)
{
    const WorkerScope scope(workers);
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
    const double perFrame = ReportPerFrame(state,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), to);
    state.counters["x_pixman"] = perFrame / PixmanBilinearMs(from, to);
}

int Register()
{
    const std::pair<Size, Size> fits[] = {{{1920, 1080}, {1280, 720}}, {{1280, 720}, {1920, 1080}}};
    for (const auto& [from, to] : fits) {
        for (size_t workers : kWorkerCounts) {
            const std::string name
                = "DirectPipeline/" + from.Name() + "to" + to.Name() + WorkersSuffix(workers);
            benchmark::RegisterBenchmark(name.c_str(), Fit, from, to, workers)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return 0;
}

const int registered = Register();

} // namespace
