// A camera's live view from a downloaded JPEG to its output ring (the copy the
// download makes, the decode and the fit, as the decompressor runs them), as a
// multiple of a bare tjDecompress2 of the same bytes into one buffer made
// beforehand (counter x_tjDecompress2, goal at most 1.1); and the CPU the
// command processor spends on one frame besides the simulated camera's own
// JPEG encoding.
#include "camera/Camera.h"
#include "camera/CameraManager.h"
#include "camera/FrameDecompressor.h"
#include "core/Stopwatch.h"
#include "platform/ThreadCpuTime.h"
#include "platform/TurboJpegEncoder.h"
#include "platform/TurboJpegHandle.h"
#include "platform/kpxkit/SimControl.h"
#include "platform/sim/SimTestPattern.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using kpxsim::SimControl;

namespace {

std::vector<uint8_t> LiveViewJpeg(int width, int height)
{
    std::vector<uint8_t> rgb;
    sim::SimTestPattern::Render(1, width, height, &rgb);
    return EncodeJpeg(rgb, width, height, 85);
}

// Seconds of one bare decode of `jpeg` into a buffer made beforehand.
double BareDecodeSeconds(const std::vector<uint8_t>& jpeg, int width, int height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    const TurboJpegHandle decoder = TurboJpegHandle::Decompressor();
    constexpr int kRuns = 30;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) {
        tjDecompress2(
            decoder.Get(), jpeg.data(), jpeg.size(), pixels.data(), width, width * 4, height, TJPF_RGBA, 0);
        benchmark::DoNotOptimize(pixels.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
}

std::unique_ptr<Frame> ZeroFrame(int32_t width, int32_t height)
{
    return Frame::Zeroed({width * 4, 4, width, height});
}

// Arguments: live-view width and height, and the camera's own size (0 x 0:
// the live view's, so nothing is fitted).
void LiveViewToOutputRing(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const std::vector<uint8_t> jpeg = LiveViewJpeg(width, height);
    // A camera without SDK or manager: its own threads stay idle.
    Camera camera(nullptr, nullptr);
    if (state.range(2) > 0)
        camera.OnFrame(ZeroFrame(static_cast<int32_t>(state.range(2)), static_cast<int32_t>(state.range(3))));
    FrameDecompressor decoder(&camera);
    const auto liveViewFrame = [&] {
        auto raw = std::make_unique<Frame>();
        raw->SetData(jpeg.data(), static_cast<int32_t>(jpeg.size()), true);
        raw->SetCompressed(1);
        camera.PushRawFrame(std::move(raw));
        decoder.DecodeFrame();
    };
    // The output ring's first frames are new memory once in a camera's life,
    // not a cost of every frame: the ring is filled before the clock runs.
    for (int32_t i = 0; i <= FrameRing::kSlotCount; ++i)
        liveViewFrame();
    for (auto _ : state)
        liveViewFrame();
    state.counters["x_tjDecompress2"] = benchmark::Counter(BareDecodeSeconds(jpeg, width, height),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(LiveViewToOutputRing)
    ->Args({1024, 576, 0, 0})
    ->Args({1920, 1080, 0, 0})
    ->Args({1920, 1080, 1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double ThreadCpuSeconds()
{
    return std::chrono::duration<double>(ThreadCpuTime()).count();
}

std::set<int> ThreadIds()
{
    std::set<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stoi(entry.path().filename().string()));
    return ids;
}

// Seconds a thread of this process has run, from the scheduler's own count.
double ThreadRunSeconds(int id)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/schedstat");
    uint64_t ns = 0;
    stat >> ns;
    return static_cast<double>(ns) * 1e-9;
}

// A camera streaming 30 frames a second on the simulated SDK, pulled by this
// thread as a scene would: the CPU its command processor thread spends per
// frame (downloads retried every millisecond until a frame is ready, the copy
// into a raw frame, the push, the pacing). The simulated camera encodes its
// JPEG on that thread inside the download; that part is measured alone and
// taken off (own_cpu_ms).
void ProcessorCpuPerFrame(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    if (KpxInitializeSDK() != KPX_ERR_OK) {
        state.SkipWithError("the simulated SDK does not start");
        return;
    }
    {
        CameraManager manager;
        kpxsim::Camera wanted = SimControl::UsbCamera("Movrin Zarn R8", "B1");
        wanted.set_frame_width(static_cast<uint32_t>(width));
        wanted.set_frame_height(static_cast<uint32_t>(height));
        const std::set<int> before = ThreadIds();
        Camera* camera = nullptr;
        if (SimControl::Plug(wanted) && manager.OpenCamera("Movrin Zarn R8", "B1", true, false))
            camera = manager.GetCamera("Movrin Zarn R8", "B1");
        // The camera's threads are the ones it made, the processor first.
        std::vector<int> made;
        for (int id : ThreadIds()) {
            if (before.count(id) == 0)
                made.push_back(id);
        }
        if (camera == nullptr || made.size() != 3 || !camera->StartStreamAsync()) {
            state.SkipWithError("no camera to stream");
            return;
        }
        const int processor = made.front();
        while (camera->GetStatus() != CameraStatus::Streaming)
            SleepMs(1);

        int32_t last = 0;
        const auto nextFrame = [&] {
            for (;;) {
                camera->NotePull();
                if (camera->AcquireFrame(&last, true))
                    return;
                SleepMs(1);
            }
        };
        nextFrame();
        const double startCpu = ThreadRunSeconds(processor);
        int64_t frames = 0;
        for (auto _ : state) {
            nextFrame();
            ++frames;
        }
        const double perFrame = (ThreadRunSeconds(processor) - startCpu) / static_cast<double>(frames);

        const double encodeStart = ThreadCpuSeconds();
        constexpr int kEncodes = 10;
        for (int i = 0; i < kEncodes; ++i)
            benchmark::DoNotOptimize(LiveViewJpeg(width, height));
        const double encode = (ThreadCpuSeconds() - encodeStart) / kEncodes;
        state.counters["processor_cpu_ms"] = perFrame * 1e3;
        state.counters["sim_encode_ms"] = encode * 1e3;
        state.counters["own_cpu_ms"] = (perFrame - encode) * 1e3;
    }
    SimControl::Reset();
}
BENCHMARK(ProcessorCpuPerFrame)
    ->Args({1024, 576})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60)
    ->UseRealTime();

} // namespace
