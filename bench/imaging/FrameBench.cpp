// Decoding a live-view JPEG through Frame against a bare tjDecompress2 of the
// same bytes into a buffer made beforehand (the ratio is what counts), a
// ring's push and acquire with three readers, and the status pictures of 64
// cameras made each on its own against shared.
#include "imaging/Frame.h"
#include "imaging/FrameRing.h"
#include "imaging/StatusPictures.h"
#include "platform/TurboJpegEncoder.h"
#include "platform/TurboJpegHandle.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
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

// The bundle's no-device picture when QVX_SYSTEM_ROOT names a root that holds
// it (the build's own, build/system), else a system root for the run holding
// one of the bundle's size.
class StatusPictureRoot {
public:
    StatusPictureRoot()
    {
        if (std::filesystem::exists(Frame::StatusImagePath(Frame::StatusImage::NoDevice)))
            return;
        setenv("QVX_SYSTEM_ROOT", folder.c_str(), 1);
        const std::filesystem::path path = Frame::StatusImagePath(Frame::StatusImage::NoDevice);
        std::filesystem::create_directories(path.parent_path());
        const std::vector<uint8_t> jpeg = LiveViewJpeg(1920, 1080);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    ~StatusPictureRoot() { std::filesystem::remove_all(folder); }
    StatusPictureRoot(const StatusPictureRoot&) = delete;
    StatusPictureRoot& operator=(const StatusPictureRoot&) = delete;

private:
    const std::string folder = (std::filesystem::temp_directory_path() / "qvx-status-bench").string();
};

// The no-device pictures that 64 cameras not connected show in one second, at
// half size as a camera larger than 640 x 480 shows them: each decoded and
// shrunk on its own (shared 0), as every camera did, or shown from the one
// picture of the process (shared 1; decoded in the first pass only). "MiB"
// is what the 64 pictures hold in all.
void StatusPicturesOf64Cameras(benchmark::State& state)
{
    const bool shared = state.range(0) == 1;
    const StatusPictureRoot root;
    int64_t held = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Frame>> shown;
        for (int camera = 0; camera < 64; ++camera) {
            if (shared) {
                shown.push_back(StatusPictures::Show(Frame::StatusImage::NoDevice, 2));
                continue;
            }
            auto own = std::make_unique<Frame>();
            own->LoadNoDeviceImage(true);
            own->Downscale(2);
            shown.push_back(std::move(own));
        }
        std::set<const uint8_t*> blocks;
        held = 0;
        for (const std::unique_ptr<Frame>& frame : shown) {
            if (blocks.insert(std::as_const(*frame).GetData()).second)
                held += frame->GetLength();
        }
        benchmark::DoNotOptimize(held);
    }
    state.counters["MiB"] = static_cast<double>(held) / (1 << 20);
}
BENCHMARK(StatusPicturesOf64Cameras)->ArgName("shared")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
