// One simulated capture session: the CaptureSession that CreateSession hands
// out, with its delivery thread while it runs. Its state lives in the
// SimCaptureSystem under the session's number; the thread and the sink live here.
#pragma once

#include "platform/CaptureSession.h"
#include "platform/Mutex.h"

#include <cstdint>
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
    Mutex runMutex;
    std::thread deliveryThread GUARDED_BY(runMutex);
    // Held for each whole delivery, so a new sink waits for one in progress.
    Mutex sinkMutex;
    FrameSink sink GUARDED_BY(sinkMutex);
};

} // namespace capturesim
