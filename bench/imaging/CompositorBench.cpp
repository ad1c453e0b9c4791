// Compile and Render of the scene compositor for the scene shapes that matter:
// one full-screen camera (at the output's size, and a 1280 x 720 one scaled
// up as the pixman peer is), a camera under a watermark, 8 and 32 tiled cameras,
// and a camera shown at an eighth of the output (pre-reduced); each on every
// core and on one worker. Counters give the ratios to the peers of the same
// run: x_pixman to a bilinear scale of a 1280 x 720 frame onto the output,
// x_pixman_copy to a SRC copy of a whole frame (full screen),
// x_pixman_over to an OVER of a whole frame (watermark), x_pixman_src_over to
// the same work done by pixman (a SRC copy of the camera, then the OVER),
// x_fullscreen to the
// full-screen scene at the same size and workers; cores_4x30fps is the CPU of
// four such scenes at 30 frames a second, in cores. RenderIntoSlots draws as a
// scene of the service draws: into the next of its channel's ten slots, its
// moving pictures new at every render.

#include "BenchScenes.h"
#include "PixmanPeers.h"

#include "imaging/Pipeline.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <vector>

using namespace qvxbench;

namespace {

constexpr uint8_t kWatermarkAlpha = 96;

const std::pair<const char*, std::function<BenchScene()>> kScenes[] = {
    {"FullScreen", FullScreen},
    {"FullScreen720p", FullScreen720p},
    {"Watermark", [] { return Watermark(kWatermarkAlpha); }},
    {"Tiled8", [] { return Tiled(4, 2); }},
    {"Tiled32", [] { return Tiled(8, 4); }},
    {"OneEighth", OneEighth},
};

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double CpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Best of a few renders of the full-screen scene, with the workers in use.
double FullScreenMs(Size size)
{
    static std::map<std::pair<std::string, size_t>, double> cache;
    const auto key = std::make_pair(size.Name(), KETA::WorkerPool::Get().ThreadCount());
    if (const auto found = cache.find(key); found != cache.end())
        return found->second;
    return cache[key] = RenderMs(FullScreen(), size);
}

void Compile(benchmark::State& state, const std::function<BenchScene()>& make, Size size, size_t workers)
{
    const WorkerScope scope(workers);
    const BenchScene scene = make();
    const KETA::ImageFormat format = RgbaFormat(size);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(scene.Build(format));
    ReportPerFrame(state, MsSince(start), size);
}

void Render(benchmark::State& state, const std::string& name, const std::function<BenchScene()>& make,
    Size size, size_t workers)
{
    const WorkerScope scope(workers);
    const BenchScene scene = make();
    const KETA::ImageFormat format = RgbaFormat(size);
    const std::unique_ptr<KETA::Pipeline> pipeline = scene.Build(format);
    KETA::SimpleImageBuffer output(format, false);
    pipeline->Render(&output, 0); // the clearing first render
    const double cpuStart = CpuMs();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(pipeline->Render(&output, 0));
    const double perFrame = ReportPerFrame(state, MsSince(start), size);
    const double iterations = std::max<double>(static_cast<double>(state.iterations()), 1.0);
    state.counters["x_pixman"] = perFrame / PixmanBilinearMs({1280, 720}, size);
    state.counters["x_fullscreen"] = perFrame / FullScreenMs(size);
    state.counters["cores_4x30fps"] = (CpuMs() - cpuStart) / iterations * 4 * 30 / 1000;
    if (name == "FullScreen")
        state.counters["x_pixman_copy"] = perFrame / PixmanCopyMs(size);
    if (name == "Watermark") {
        state.counters["x_pixman_over"] = perFrame / PixmanOverMs(size);
        state.counters["x_pixman_src_over"] = perFrame / PixmanCopyOverMs(size, kWatermarkAlpha);
    }
}

// As a scene draws in the service: into the next of ten buffers (the
// channel's slots), starting from the last one, with the moving sources'
// pictures new at every render (rewritten outside the timing), so that
// little of what one render reads is still in the cache.
void RenderIntoSlots(
    benchmark::State& state, const std::function<BenchScene()>& make, Size size, size_t workers)
{
    const WorkerScope scope(workers);
    const BenchScene scene = make();
    const KETA::ImageFormat format = RgbaFormat(size);
    const std::unique_ptr<KETA::Pipeline> pipeline = scene.Build(format);
    std::vector<std::unique_ptr<KETA::SimpleImageBuffer>> slots;
    std::vector<const uint8_t*> pixels;
    for (int i = 0; i < 10; ++i) {
        slots.push_back(std::make_unique<KETA::SimpleImageBuffer>(format, false));
        pixels.push_back(slots.back()->LockRead(format));
        slots.back()->Unlock(pixels.back());
        slots.back()->ResetNeedsClear();
    }
    slots[0]->SetNeedsClear();
    pipeline->Render(slots[0].get(), 0); // the clearing first render
    size_t next = 1;
    uint8_t value = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& source : scene.sources) {
            if (source->IsStatic())
                continue;
            uint8_t* data = source->LockWrite(*source->GetFormat());
            std::memset(data, ++value, static_cast<size_t>(source->GetFormat()->ByteCount()));
            source->Unlock(data);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(pipeline->Render(slots[next].get(), 0, pixels[(next + 9) % 10]));
        next = (next + 1) % 10;
    }
    state.counters["workers"] = static_cast<double>(KETA::WorkerPool::Get().ThreadCount());
}

void PixmanBilinear(benchmark::State& state, Size from, Size to)
{
    for (auto _ : state)
        state.counters["ms_per_frame"] = PixmanBilinearMs(from, to);
}

void PixmanOver(benchmark::State& state, Size size)
{
    for (auto _ : state)
        state.counters["ms_per_frame"] = PixmanOverMs(size);
}

void PixmanCopy(benchmark::State& state, Size size)
{
    for (auto _ : state)
        state.counters["ms_per_frame"] = PixmanCopyMs(size);
}

void PixmanCopyOver(benchmark::State& state, Size size)
{
    for (auto _ : state)
        state.counters["ms_per_frame"] = PixmanCopyOverMs(size, kWatermarkAlpha);
}

void Memcpy(benchmark::State& state, Size size)
{
    const auto bytes = static_cast<size_t>(RgbaFormat(size).ByteCount());
    const KETA::PixelMemory::Unique from = FilledBytes(bytes, 1);
    const KETA::PixelMemory::Unique to = FilledBytes(bytes, 0);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(to.get(), from.get(), bytes);
        benchmark::ClobberMemory();
    }
    ReportPerFrame(state, MsSince(start), size);
}

int Register()
{
    for (const Size& size : kOutputSizes) {
        benchmark::RegisterBenchmark(("Memcpy/" + size.Name()).c_str(), Memcpy, size)
            ->Unit(benchmark::kMillisecond);
        // Measured once; the figure is its counter.
        benchmark::RegisterBenchmark(
            ("Peer/PixmanBilinear/1280x720to" + size.Name()).c_str(), PixmanBilinear, Size{1280, 720}, size)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("Peer/PixmanOver/" + size.Name()).c_str(), PixmanOver, size)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("Peer/PixmanCopy/" + size.Name()).c_str(), PixmanCopy, size)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("Peer/PixmanCopyOver/" + size.Name()).c_str(), PixmanCopyOver, size)
            ->Iterations(1);
        for (size_t workers : kWorkerCounts) {
            for (const auto& [name, make] : kScenes) {
                const std::string scene = std::string(name) + "/" + size.Name() + WorkersSuffix(workers);
                benchmark::RegisterBenchmark(("Compile/" + scene).c_str(), Compile, make, size, workers)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                benchmark::RegisterBenchmark(
                    ("Render/" + scene).c_str(), Render, std::string(name), make, size, workers)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                benchmark::RegisterBenchmark(
                    ("RenderIntoSlots/" + scene).c_str(), RenderIntoSlots, make, size, workers)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    return 0;
}

const int registered = Register();

} // namespace
