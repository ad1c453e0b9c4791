// What the camera tests share: timings that run the cameras' seconds in
// milliseconds, a fixture with the simulated SDK up and a camera manager,
// and helpers to plug, open and stream simulated cameras.
#pragma once

#include "camera/Camera.h"
#include "camera/CameraManager.h"
#include "camera/CameraTiming.h"
#include "platform/kpxkit/SimControl.h"
#include "tests/support/LogReader.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cameratest {

// The real clock, and sleeps of at most 2 ms.
CameraTiming FastTiming();

// A clock that moves only when the test moves it; sleeps as FastTiming.
class FakeClock {
public:
    int64_t Now() const { return now; }
    void Advance(int64_t ms) { now += ms; }
    CameraTiming Timing();

private:
    std::atomic<int64_t> now{1'000'000};
};

using qvxtest::WaitUntil;

// Polls `log` until `text` has been logged since its last look, as WaitUntil
// does: a camera's thread may write a line just after the state a test waited
// for. Every text read on the way is appended to `seen` when given.
bool WaitForText(qvxtest::LogReader& log, const std::string& text, std::vector<std::string>* seen = nullptr);

// Holds the live-view downloads of camera `serial` and waits until one of them is held.
bool HoldDownloads(const std::string& serial);

// Frame pixels read back in tests: RGBA as one word, R in the high byte.
uint32_t PixelAt(const Frame& frame, int32_t x, int32_t y);

// Holds the SDK's callback thread inside a handler of a camera of its own
// (serial "BLOCKER", plugged and opened here), so that every event behind it
// waits until Release.
class DispatcherBlocker {
public:
    DispatcherBlocker();
    DispatcherBlocker(const DispatcherBlocker&) = delete;
    DispatcherBlocker& operator=(const DispatcherBlocker&) = delete;
    ~DispatcherBlocker() { Release(); }

    void Release();

private:
    static KpxError Hold(KpxPropertyEvent, KpxPropertyID, uint32_t, void* context);

    KpxCameraRef ref = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
};

class SimCameraTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The timing the fixture's manager is made with.
    virtual CameraTiming MakeTiming() { return FastTiming(); }
    // Where the fixture's manager posts its cameras' events (none: dropped).
    virtual ICameraEvents* CameraEvents() { return nullptr; }

    static kpxsim::Camera UsbCamera(const std::string& model, const std::string& serial, uint32_t width = 640,
        uint32_t height = 360, uint32_t rate = 30);
    // Plugs `wanted` in and returns its ref.
    KpxCameraRef Plug(const kpxsim::Camera& wanted);
    static KpxCameraRef RefOf(const std::string& serial);
    // A camera on `ref` with its session open and its SDK handlers attached,
    // as the manager takes a camera on.
    std::unique_ptr<Camera> OpenCamera(KpxCameraRef ref);
    // Starts live view and waits until the camera streams.
    bool StartStreaming(Camera& camera);
    // Plugs a "Movrin Zarn R8" of `serial`, opens it through the manager and
    // starts its live view: the held camera, or null when a step failed.
    Camera* StreamHeldCamera(const std::string& serial);
    // Waits for a frame of the output ring newer than `*last` and copies it.
    static std::unique_ptr<Frame> NextFrame(Camera& camera, int32_t* last);
    // The SDK journal entries of `call`.
    static size_t CallCount(const std::string& call, const std::string& serial = "");

    std::unique_ptr<CameraManager> manager;
    qvxtest::LogReader log;
};

} // namespace cameratest
