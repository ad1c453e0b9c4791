// A frame source for scene tests and benchmarks: RGBA frames pushed into its
// ring on demand, with the type and flags a test asks for.
#pragma once

#include "imaging/FrameRing.h"
#include "imaging/IFrameSource.h"
#include "imaging/WorkerPool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qvxtest {

using Rgba = std::array<uint8_t, 4>;

class TestFrameSource final : public IFrameSource {
public:
    explicit TestFrameSource(std::string sourceId, FrameSourceType sourceType = FrameSourceType::InputStream)
        : id(std::move(sourceId))
        , type(sourceType)
    {}

    void SetSingleFrame(bool value) { singleFrame = value; }
    void SetWatermark(bool value) { watermark = value; }
    void SetScreenCapture(bool value) { screenCapture = value; }

    // Pushes a width x height frame whose pixel (x, y) is `pixel(x, y)`, with
    // `stride` bytes per row (0: packed), and takes its format.
    void Push(int32_t width, int32_t height, const std::function<Rgba(int32_t x, int32_t y)>& pixel,
        int32_t stride = 0)
    {
        if (stride == 0)
            stride = width * 4;
        auto frame = std::make_unique<Frame>();
        frame->Allocate(stride * height);
        frame->Clear();
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const Rgba value = pixel(x, y);
                std::copy(value.begin(), value.end(), frame->GetData() + y * stride + x * 4);
            }
        }
        frame->SetWidth(width);
        frame->SetHeight(height);
        frame->SetBytesPerPixel(4);
        frame->SetStride(stride);
        frame->UpdateFormat();
        format = *frame->GetFormat();
        ring.PushFrame(std::move(frame));
    }

    void PushSolid(int32_t width, int32_t height, Rgba value)
    {
        Push(width, height, [value](int32_t, int32_t) { return value; });
    }

    // A format without frames (a source that reported its size only).
    void SetFormat(const KETA::ImageFormat& value) { format = value; }
    void ClearRing() { ring.Clear(); }
    // AcquireFrame calls so far (a render's reads and a scene's peeks), and
    // those made while the calling thread ran its render jobs alone.
    int32_t Acquires() const { return acquires; }
    int32_t AloneAcquires() const { return aloneAcquires; }

    std::string GetId() override { return id; }
    bool IsSingleFrame() override { return singleFrame || watermark; }
    bool IsWatermark() override { return watermark; }
    bool IsScreenCapture() override { return screenCapture; }
    FrameLoan AcquireFrame(int32_t* lastIndex, bool onlyNew) override
    {
        ++acquires;
        if (KETA::WorkerPool::Alone::OnThisThread())
            ++aloneAcquires;
        // An input stream always hands out its newest picture.
        return ring.AcquireFrame(lastIndex, type == FrameSourceType::InputStream ? false : onlyNew);
    }
    KETA::ImageFormat GetFormat() override { return format; }
    int32_t GetFps() override { return 30; }
    int32_t GetSourceType() override { return static_cast<int32_t>(type); }

private:
    std::string id;
    FrameSourceType type;
    bool singleFrame = false;
    bool watermark = false;
    bool screenCapture = false;
    std::atomic<int32_t> acquires{0};
    std::atomic<int32_t> aloneAcquires{0};
    FrameRing ring;
};

} // namespace qvxtest
