// One simulated capture session: the CaptureSession that CreateSession hands
// out, with its delivery thread while it runs. Its state lives in the
// SimCaptureSystem under the session's number; the thread and the sink live here.
#pragma once

#include "platform/CaptureSession.h"

#include <cstdint>
#include <mutex>
#include <thread>

namespace capturesim {

class SimCaptureSystem;

class SimCaptureSession final : public CaptureSession {
public:
    SimCaptureSession(SimCaptureSystem& system, uint64_t number);
    ~SimCaptureSession() override;

    bool SetPreset640x480() override;
    bool AttachInput() override;
    void SetFrameSink(FrameSink sink) override;
    void StartRunning() override;
    void StopRunning() override;

private:
    void Deliver();

    SimCaptureSystem& system;
    const uint64_t number;
    // Serialises start and stop, which start and join the thread.
    std::mutex runMutex;
    std::thread deliveryThread;
    // Held for each whole delivery, so a new sink waits for one in progress.
    std::mutex sinkMutex;
    FrameSink sink;
};

} // namespace capturesim
