// Scenes composing on their own threads into their channels, as the service
// runs them: written frames per second, compose time per pass, the process's
// CPU, and the longest gap between written frames while the scene is edited.
// Each run lasts QVX_SCENE_BENCH_SECONDS (default 10) seconds, in a temporary
// data folder and port namespace (tests/support/TestEnvironment.cpp).
#include "core/GlobalSettings.h"
#include "scene/Scene.h"
#include "scene/SceneManager.h"
#include "tests/support/TestFrameSource.h"
#include "tools/FrameChannelReader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using qvxtest::TestFrameSource;

namespace {

// Unset gives 10 seconds. Text that atoi reads as 0, such as "abc", and negative numbers are
// raised to 1 second, so the later division by the elapsed time stays meaningful.
std::chrono::milliseconds RunLength()
{
    const char* text = std::getenv("QVX_SCENE_BENCH_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 10;
    return std::chrono::seconds(std::max(seconds, 1));
}

// User plus system time of all threads in the process, so a difference of two readings can exceed
// the wall time between them.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Mean of 20 copies. Both vectors are filled on construction, so their memory is already touched
// when the clock starts.
double MemcpyMs(size_t bytes)
{
    std::vector<uint8_t> from(bytes, 7);
    std::vector<uint8_t> to(bytes);
    const int rounds = 20;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

// The real clock and sleeps, noting how long each pass took from its start to
// its pacing sleep (compose and channel write).
class PassTimer {
public:
    // The returned hooks hold a pointer to this timer, so it must stay at its address and outlive
    // whatever calls them. The mutex is needed because RunScenes calls Passes while the scene
    // threads are still running.
    SceneTiming Timing()
    {
        SceneTiming timing = SceneTiming::Real();
        const SceneTiming real = SceneTiming::Real();
        timing.now = [this, real] {
            const Clock::time_point now = real.now();
            std::scoped_lock lock(mutex);
            // The first clock read after a sleep marks the start of a pass; further reads within
            // the pass leave passStart alone.
            if (awaitingStart) {
                passStart = now;
                awaitingStart = false;
            }
            return now;
        };
        timing.sleepUntil = [this, real](Clock::time_point deadline) {
            {
                // The lock ends with this block, before the real sleep. Held through the sleep, it
                // would make Passes wait for the scene's next wake-up.
                std::scoped_lock lock(mutex);
                passesMs.push_back(std::chrono::duration<double, std::milli>(real.now() - passStart).count());
                awaitingStart = true;
            }
            real.sleepUntil(deadline);
        };
        return timing;
    }

    // The first "pass" starts when the scene is made (its first clock read)
    // and holds its set-up: left out.
    std::vector<double> Passes()
    {
        std::scoped_lock lock(mutex);
        return passesMs.size() > 1 ? std::vector<double>(passesMs.begin() + 1, passesMs.end())
                                   : std::vector<double>();
    }

private:
    std::mutex mutex;
    bool awaitingStart = true;
    Clock::time_point passStart;
    std::vector<double> passesMs;
};

// Takes a copy because it sorts. With 300 values, 0.5 picks index 150 and 0.99 index 297; the
// index is capped at the last element, so a fraction of 1.0 stays in range.
double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

// Colour adds picture settings before the scene starts; CropMode sets a crop and turns crop mode
// on after it has started.
enum class Variant { Plain, Colour, CropMode };

// Members are destroyed in reverse order, so the timer, declared first, outlives the scene whose
// timing hooks point to it. Being held by pointer, it also keeps its address when this struct
// moves into a vector. The sources go before the scene, and RunScenes stops the scenes before that
// happens.
struct ComposedScene {
    std::unique_ptr<PassTimer> timer = std::make_unique<PassTimer>();
    std::unique_ptr<Scene> scene;
    std::unique_ptr<TestFrameSource> source;
    std::unique_ptr<TestFrameSource> watermark;
};

// Returns a scene that is already running, with a full-size source and a half-transparent
// watermark an eighth of its width and height (240 x 135 at 1080p).
ComposedScene MakeComposedScene(int32_t id, int32_t width, int32_t height, Variant variant)
{
    ComposedScene made;
    made.scene = std::make_unique<Scene>(made.timer->Timing());
    made.scene->SetSceneId(id);
    made.scene->SetWidth(width);
    made.scene->SetHeight(height);
    made.scene->InitOutput();
    // A stream source delivers at every pass, so every pass composes and writes.
    made.source = std::make_unique<TestFrameSource>(std::to_string(id));
    // The casts wrap every 256 pixels, so x = 300 gives red 44 and the picture is a repeating
    // gradient.
    made.source->Push(width, height, [](int32_t x, int32_t y) {
        return qvxtest::Rgba{uint8_t(x), uint8_t(y), uint8_t(x + y), 255};
    });
    // The offset of 10 keeps watermark names apart from source names for the ids used here, 0 to
    // 3.
    made.watermark = std::make_unique<TestFrameSource>(std::to_string(id + 10));
    made.watermark->SetWatermark(true);
    made.watermark->PushSolid(width / 8, height / 8, {255, 255, 255, 128});
    FrameModifier full;
    FrameLayout layout;
    layout.SetX1(1.0);
    layout.SetY1(1.0);
    full.SetLayout(layout);
    FrameCrop crop;
    crop.SetWidth(width);
    crop.SetHeight(height);
    full.SetCrop(crop);
    made.scene->AddSource(made.source.get(), &full, true);
    FrameModifier corner;
    corner.SetZorder(1);
    made.scene->AddSource(made.watermark.get(), &corner, true);
    if (variant == Variant::Colour)
        made.scene->SetPictureSettings(10, 10, 10, 10);
    made.scene->AddStreamRef();
    made.scene->Start();
    if (variant == Variant::CropMode) {
        made.scene->SourceCrop(0, 0.25, 0.25, 0.75, 0.75);
        made.scene->EnableCropMode(true, 0);
    }
    return made;
}

// Starts the scenes, sleeps for the run length while they compose by themselves, then works out
// the counters from channel indices, pass times and CPU time.
void RunScenes(benchmark::State& state, int32_t count, int32_t width, int32_t height, Variant variant)
{
    GlobalSettings::SetLogLevel(0, false);
    GlobalSettings::SetHeadlessMode(false);
    GlobalSettings::SetStreamFps(30, false);
    for (auto _ : state) {
        std::vector<ComposedScene> scenes;
        for (int32_t id = 0; id < count; ++id)
            scenes.push_back(MakeComposedScene(id, width, height, variant));
        std::vector<FrameChannelReader> readers(static_cast<size_t>(count));
        std::vector<int32_t> firstIndex;
        std::vector<uint8_t> pixels;
        for (int32_t id = 0; id < count; ++id) {
            readers[id].Open(id);
            // The index at the start is the baseline for counting frames; a channel with nothing
            // to read yet counts from 0.
            firstIndex.push_back(readers[id].Read(&pixels, false) ? readers[id].LastIndex() : 0);
        }
        // Taken after the scenes are made and the readers opened, so that work stays out of the
        // CPU and wall figures.
        const double cpuStart = CpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(RunLength());
        const double wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSeconds() - cpuStart;
        double frames = 0;
        std::vector<double> passes;
        for (int32_t id = 0; id < count; ++id) {
            // Reads after both clocks have been taken, so copying the pixels out does not count as
            // scene work.
            readers[id].Read(&pixels, false);
            frames += readers[id].LastIndex() - firstIndex[id];
            const auto own = scenes[id].timer->Passes();
            // Pools the passes of the scenes, so the percentiles describe single passes across
            // them, not an average of per-scene percentiles.
            passes.insert(passes.end(), own.begin(), own.end());
        }
        for (auto& made : scenes)
            made.scene->Stop();
        const double p50 = Percentile(passes, 0.5);
        // Measured once the scenes are stopped, so they do not compete with the copy for memory
        // bandwidth.
        const double memcpyMs = MemcpyMs(static_cast<size_t>(width) * height * 4);
        // Mean rate of one scene: 1200 frames from 4 scenes in 10 seconds give 30.
        state.counters["fps_per_scene"] = frames / count / wallSeconds;
        state.counters["compose_p50_ms"] = p50;
        state.counters["compose_p99_ms"] = Percentile(passes, 0.99);
        // Mean number of cores kept busy: 20 CPU seconds in 10 seconds of wall time give 2.
        state.counters["cpu_cores"] = cpu / wallSeconds;
        state.counters["x_memcpy"] = memcpyMs > 0 ? p50 / memcpyMs : 0;
    }
}

void FourScenes1080p(benchmark::State& state)
{
    RunScenes(state, 4, 1920, 1080, Variant::Plain);
}

void FourScenes1080pColour(benchmark::State& state)
{
    RunScenes(state, 4, 1920, 1080, Variant::Colour);
}

void FourScenes1080pCropMode(benchmark::State& state)
{
    RunScenes(state, 4, 1920, 1080, Variant::CropMode);
}

// One 3840 x 2160 frame has as many pixels as four of 1920 x 1080, so this compares one large
// scene with the four smaller ones.
void OneScene4K(benchmark::State& state)
{
    RunScenes(state, 1, 3840, 2160, Variant::Plain);
}

// A scene at 30 fps edited ten times a second while its picture settings
// change ten times a second: the longest gap between two written frames.
void EditsWhileComposing(benchmark::State& state)
{
    GlobalSettings::SetLogLevel(0, false);
    GlobalSettings::SetHeadlessMode(false);
    GlobalSettings::SetStreamFps(30, false);
    GlobalSettings::SetStreamSize(1920, 1080, false);
    for (auto _ : state) {
        SceneManager manager;
        manager.CreateScene(1);
        Scene* scene = manager.GetScene(1);
        TestFrameSource source("1");
        source.Push(1920, 1080, [](int32_t x, int32_t y) {
            return qvxtest::Rgba{uint8_t(x), uint8_t(y), 0, 255};
        });
        scene->AddSource(&source, nullptr, true);
        scene->AddStreamRef();
        scene->Start();

        std::atomic<bool> running{true};
        std::thread editor([&] {
            for (int i = 0; running; ++i) {
                // Alternate steps of 0.01 and -0.01 cancel out, so the source stays near its place
                // however long the run.
                scene->SourceMove(0, i % 2 == 0 ? 0.01 : -0.01, 0.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::thread settings([&] {
            for (int i = 0; running; ++i) {
                // Runs through 0 to 49 and starts again, so successive calls pass different
                // values.
                manager.SetBrightness(1, i % 50);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        FrameChannelReader reader;
        reader.Open(1);
        std::vector<uint8_t> pixels;
        double longestGapMs = 0;
        // The first gap counts from here, so a late first frame shows up in the result too.
        Clock::time_point last = Clock::now();
        const auto end = last + RunLength();
        while (Clock::now() < end) {
            if (reader.Read(&pixels, true)) {
                const Clock::time_point now = Clock::now();
                longestGapMs
                    = std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
            }
            // Polling about once a millisecond limits how finely a gap is resolved, which is small
            // beside the 33.3 ms frame period.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Both threads use the scene or its manager, so they are joined before the scene stops and
        // the manager goes out of scope. They see the flag after their current 100 ms sleep.
        running = false;
        editor.join();
        settings.join();
        scene->Stop();
        state.counters["longest_gap_ms"] = longestGapMs;
        // The yardstick for the gap: about 33.3 ms is a steady stream, about 66.7 ms means one
        // frame was missed.
        state.counters["frame_period_ms"] = 1000.0 / 30;
    }
}

} // namespace

// One iteration is enough, as it already lasts the whole run length; further ones would overwrite
// the counters.
BENCHMARK(FourScenes1080p)
    ->Name("SceneCompose/FourScenes/1920x1080")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FourScenes1080pColour)
    ->Name("SceneCompose/FourScenesColour/1920x1080")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FourScenes1080pCropMode)
    ->Name("SceneCompose/FourScenesCropMode/1920x1080")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OneScene4K)->Name("SceneCompose/OneScene/3840x2160")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(EditsWhileComposing)
    ->Name("SceneEdits/TenASecond/1920x1080")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
