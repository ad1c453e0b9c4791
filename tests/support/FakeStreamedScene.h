// A scene as stream requests and their streamers see it, for tests: its id,
// its status screen and Wi-Fi flag as the test sets them, the stream requests
// attached, and ways to hold a streamer inside a read or to act while a
// request takes the scene.
#pragma once

#include "scene/IStreamedScene.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace qvxtest {

class FakeStreamedScene final : public IStreamedScene {
public:
    explicit FakeStreamedScene(int32_t sceneId)
        : id(sceneId)
    {}

    std::string GetId() override
    {
        NoteRead();
        return std::to_string(id);
    }
    bool IsSingleFrame() override { return false; }
    bool IsWatermark() override { return false; }
    bool IsScreenCapture() override { return false; }
    FrameLoan AcquireFrame(int32_t*, bool) override { return {}; }
    KETA::ImageFormat GetFormat() override { return format; }
    int32_t GetFps() override { return 1; }
    int32_t GetSourceType() override { return int32_t(FrameSourceType::Scene); }

    StatusScreen GetStatusScreen() override
    {
        NoteRead();
        return status;
    }
    bool HasWifiCamera() override
    {
        NoteRead();
        return wifi;
    }

    int32_t GetSceneId() const override { return id; }
    void AddStreamRef() override
    {
        ++streamRefs;
        if (onAddStreamRef)
            onAddStreamRef();
    }
    void ReleaseStreamRef() override
    {
        if (streamRefs > 0)
            --streamRefs;
    }

    const int32_t id;
    std::atomic<StatusScreen> status{StatusScreen::None};
    std::atomic<bool> wifi{false};
    std::atomic<int32_t> streamRefs{0};
    // While set, every read waits (and is counted in readsHeld).
    std::atomic<bool> holdReads{false};
    std::atomic<int> readsHeld{0};
    // Runs inside AddStreamRef, so a test can act while a request takes the scene.
    std::function<void()> onAddStreamRef;

private:
    void NoteRead()
    {
        if (!holdReads)
            return;
        ++readsHeld;
        while (holdReads)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

} // namespace qvxtest
