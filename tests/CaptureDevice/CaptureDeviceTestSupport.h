// Helpers the capture-device tests share: frames made in the test, the newest
// frame of a source copied out, and a fixture that finds the status images and
// leaves the simulated capture layer as it found it.
#pragma once

#include "CaptureDevice/MacCaptureDevice/MacCaptureDevice.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "imaging/Frame.h"
#include "imaging/IFrameSource.h"
#include "platform/capturesim/SimCaptureControl.h"
#include "tests/platform/capturesim/CaptureSimTestSupport.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace capturetest {

// R, G, B, A of a pixel as 0xRRGGBBAA.
using PixelFunction = std::function<uint32_t(int32_t x, int32_t y)>;

// A pixel that names its place: R = x, G = y, B = 0x5A, A = 0 (so a frame
// that went in unchanged would show alpha 0).
inline uint32_t Position(int32_t x, int32_t y)
{
    return uint32_t(x & 0xFF) << 24 | uint32_t(y & 0xFF) << 16 | 0x5A00;
}

inline std::unique_ptr<Frame> MakeFrame(
    int32_t width, int32_t height, int32_t stride, const PixelFunction& pixel = Position)
{
    auto frame = std::make_unique<Frame>();
    frame->Allocate(height * stride);
    frame->Clear();
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = frame->GetData() + y * stride + x * 4;
            const uint32_t v = pixel(x, y);
            p[0] = uint8_t(v >> 24);
            p[1] = uint8_t(v >> 16);
            p[2] = uint8_t(v >> 8);
            p[3] = uint8_t(v);
        }
    }
    frame->SetWidth(width);
    frame->SetHeight(height);
    frame->SetBytesPerPixel(4);
    frame->SetStride(stride);
    frame->UpdateFormat();
    return frame;
}

// A copy of a source's newest frame.
struct Snapshot {
    KETA::ImageFormat format;
    std::vector<uint8_t> bytes;
    // Frames pushed into the source's ring so far.
    int32_t pushes = 0;

    uint32_t Rgba(int32_t x, int32_t y) const
    {
        const uint8_t* p = bytes.data() + y * format.stride + x * 4;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
};

inline std::optional<Snapshot> Newest(IFrameSource& source)
{
    int32_t index = 0;
    const FrameLoan frame = source.AcquireFrame(&index, false);
    if (!frame)
        return std::nullopt;
    return Snapshot{*frame->GetFormat(), {frame->GetData(), frame->GetData() + frame->GetLength()}, index};
}

// One pixel (0xRRGGBBAA) of the source's newest frame, picked from its format
// by `at`; nullopt without a frame. Copies nothing else, so a test can poll it
// without slowing the threads it waits for (much under ThreadSanitizer).
inline std::optional<uint32_t> NewestPixel(
    IFrameSource& source, const std::function<std::pair<int32_t, int32_t>(const KETA::ImageFormat&)>& at)
{
    int32_t index = 0;
    const FrameLoan frame = source.AcquireFrame(&index, false);
    if (!frame)
        return std::nullopt;
    const auto [x, y] = at(*frame->GetFormat());
    const uint8_t* p = frame->GetData() + y * frame->GetStride() + x * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Frames pushed into the source's ring so far; copies nothing, so a test can
// poll it.
inline int32_t Pushes(IFrameSource& source)
{
    int32_t index = 0;
    if (!source.AcquireFrame(&index, false))
        return 0;
    return index;
}

// The no-device status image as a device of that size shows it: centred, opaque.
// Decoded once: tests poll for it.
inline uint32_t NoDeviceCentre()
{
    static const uint32_t centre = [] {
        Frame image;
        image.LoadNoDeviceImage(true);
        const uint8_t* p
            = image.GetData() + (image.GetHeight() / 2) * image.GetStride() + image.GetWidth() / 2 * 4;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | 0xFF;
    }();
    return centre;
}

// A device of that name plugged in, whose frames come only when stepped.
inline std::string PlugStepped(const std::string& name, uint32_t width = 640, uint32_t height = 480)
{
    return capturesim::SimCaptureControl::Plug(
        capturesim::SimCaptureControl::MakeDevice(name, width, height, 0));
}

class CaptureDeviceTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
        GlobalSettings::SetLogLevel(4, false);
        GlobalSettings::SetStreamFps(30, false);
        GlobalSettings::SetHeadlessMode(false);
    }
    void TearDown() override
    {
        MacCaptureDevice::SetAccessPause(nullptr);
        capturesim::SimCaptureControl::Reset();
    }

    // The texts logged since the last call.
    std::vector<std::string> NewLogTexts()
    {
        Logger::Flush();
        return qvxtest::LogTextsAfter(qvxtest::DataHome() + "/QVXService/log.txt", &seenLines);
    }

private:
    size_t seenLines = 0;
};

} // namespace capturetest
