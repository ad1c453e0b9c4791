// Decoding a live-view JPEG through Frame against a bare tjDecompress2 of the
// same bytes into a buffer made beforehand (the ratio is what counts), and a
// ring's push and acquire with three readers.
#include "imaging/Frame.h"
#include "imaging/FrameRing.h"
#include "imaging/JpegEncoder.h"
#include "imaging/TurboJpegHandle.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Something like live view: smooth gradients with some detail in them.
std::vector<uint8_t> LiveViewJpeg(int width, int height)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / width);
            p[1] = static_cast<uint8_t>(y * 255 / height);
            p[2] = static_cast<uint8_t>(((x / 16) ^ (y / 16)) * 37);
        }
    }
    return EncodeJpeg(rgb, width, height, 85);
}

void FrameDecompress(benchmark::State& state)
{
    const std::vector<uint8_t> jpeg
        = LiveViewJpeg(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        // As a camera's decoder does: a copy of the downloaded frame, decoded in place.
        Frame frame;
        frame.SetData(jpeg.data(), static_cast<int32_t>(jpeg.size()), true);
        frame.SetCompressed(1);
        frame.Decompress();
        benchmark::DoNotOptimize(frame.GetData());
    }
}
BENCHMARK(FrameDecompress)->Args({1024, 576})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BareDecompress(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const std::vector<uint8_t> jpeg = LiveViewJpeg(width, height);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    const TurboJpegHandle decoder = TurboJpegHandle::Decompressor();
    for (auto _ : state) {
        tjDecompress2(
            decoder.Get(), jpeg.data(), jpeg.size(), pixels.data(), width, width * 4, height, TJPF_RGBA, 0);
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BareDecompress)->Args({1024, 576})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

FrameRing sharedRing;

// Thread 0 pushes, the other three acquire and release the newest frame.
void RingPushAndAcquire(benchmark::State& state)
{
    int32_t last = 0;
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            sharedRing.PushFrame(std::make_unique<Frame>());
            continue;
        }
        const FrameLoan frame = sharedRing.AcquireFrame(&last, false);
        benchmark::DoNotOptimize(frame.Get());
    }
}
BENCHMARK(RingPushAndAcquire)->Threads(4)->UseRealTime();

} // namespace
