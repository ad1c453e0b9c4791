// Everything a scene composes from (camera, capture device, scene, input
// stream), with the pull bookkeeping that the scenes pulling it keep. Owners
// delete the concrete type, never through this interface.
#pragma once

#include "core/Stopwatch.h"
#include "imaging/Frame.h"
#include "imaging/FrameLoan.h"
#include "imaging/ImageFormat.h"

#include <atomic>
#include <cstdint>
#include <string>

// What GetSourceType reports; peers see the same numbers.
enum class FrameSourceType : int32_t {
    Camera = 0,
    CaptureDevice = 1,
    Scene = 2,
    InputStream = 3,
};

class IFrameSource {
public:
    // The source's identifier within its kind.
    virtual std::string GetId() = 0;
    // One still picture that never changes between frames.
    virtual bool IsSingleFrame() = 0;
    virtual bool IsWatermark() = 0;
    virtual bool IsScreenCapture() = 0;
    // Lends the newest frame until the loan goes, as FrameRing::AcquireFrame.
    virtual FrameLoan AcquireFrame(int32_t* lastIndex, bool onlyNew) = 0;
    // A copy of the format of the source's frames; width 0 until the first
    // frame. A copy, because a source may change it while others read it.
    virtual KETA::ImageFormat GetFormat() = 0;
    // The frame rate at which the source should be pulled.
    virtual int32_t GetFps() = 0;
    // A FrameSourceType value.
    virtual int32_t GetSourceType() = 0;

    // One pull by a scene: smooths the pull interval with the whole
    // milliseconds since the last pull and restarts the pull stamp.
    void NotePull();
    // The same with the time since the last pull given.
    void NotePullAfter(int32_t elapsedMs);
    // The smoothed time between pulls, initially 1000 ms.
    double GetPullIntervalMs() const;
    // Whole milliseconds since the last pull (or since construction).
    int32_t MsSinceLastPull() const;

protected:
    IFrameSource() = default;
    IFrameSource(const IFrameSource&) = delete;
    IFrameSource& operator=(const IFrameSource&) = delete;
    ~IFrameSource() = default;

    // Several compose threads pull a source that sits in several scenes while
    // its own threads read the rate: the last writer wins, stale reads are fine.
    std::atomic<Stopwatch> lastPull{Stopwatch()};
    std::atomic<double> pullIntervalMs{1000.0};
    const double pullWeight = 0.5;
    // Set by the implementer from its first frame or its stream settings.
    KETA::ImageFormat format;
};
