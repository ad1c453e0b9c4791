// Building one picture colour table, and the colour pass over a full frame of
// natural-looking content (neighbouring colours alike) and of noise (no two
// neighbours alike), against one memcpy of the frame; on every core and on
// one worker.

#include "BenchImages.h"

#include "imaging/ColorTable.h"
#include "imaging/RemapEngine.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace qvxbench;

namespace {

constexpr Size kFrame{1920, 1080};
constexpr size_t kChunk = 65536;

void BuildTable(benchmark::State& state)
{
    for (auto _ : state) {
        KETA::ColorTable table(0.1, 0.2, -0.3, 0.25);
        benchmark::DoNotOptimize(table.Lookup(0x808080));
    }
}

void ColorPass(benchmark::State& state, bool noise, size_t workers)
{
    const WorkerScope scope(workers);
    const auto frame = noise ? MakeNoiseImage(kFrame, false) : MakeNaturalImage(kFrame, false);
    const KETA::ImageFormat format = RgbaFormat(kFrame);
    const auto bytes = static_cast<size_t>(format.ByteCount());
    std::vector<uint8_t> original(bytes);
    const uint8_t* data = frame->LockRead(format);
    std::memcpy(original.data(), data, bytes);
    frame->Unlock(data);
    std::vector<uint8_t> target(bytes);
    // As the engine keeps a full-screen layer's pixels: one run.
    const std::vector<KETA::PixelRun> pixels{{0, static_cast<uint32_t>(kFrame.width * kFrame.height)}};
    const KETA::ColorTable table(0.1, 0.2, -0.3, 0.25);

    double passMs = 0.0;
    for (auto _ : state) {
        // Each pass starts from the same picture; the copy is not counted.
        state.PauseTiming();
        std::memcpy(target.data(), original.data(), bytes);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        KETA::RemapEngine::RunColorPass(table, target.data(), pixels, kChunk);
        passMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    ReportPerFrame(state, passMs, kFrame);
}

BENCHMARK(BuildTable)->Name("ColorTable/Build")->Unit(benchmark::kMillisecond);
int Register()
{
    for (size_t workers : kWorkerCounts) {
        for (const bool noise : {false, true}) {
            const std::string name = std::string("ColorPass/") + (noise ? "Noise" : "Natural") + "/1920x1080"
                + WorkersSuffix(workers);
            benchmark::RegisterBenchmark(name.c_str(), ColorPass, noise, workers)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return 0;
}

const int registered = Register();

} // namespace
