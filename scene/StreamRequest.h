// One host application's request for video: the plug-in in that host made it
// with the host's process id. Its App streamer tells the host which scene's
// channel to read and carries its mute state, its AppPreview streamer does the
// same for the plug-in's preview port. Owned by the command manager's list.
#pragma once

#include "scene/IStreamedScene.h"
#include "scene/Streamer.h"

#include <cstdint>
#include <string>

class StreamRequest {
public:
    // Both streamers pass on `clock` (the steady clock by default).
    explicit StreamRequest(Streamer::PassClock clock = {});
    StreamRequest(const StreamRequest&) = delete;
    StreamRequest& operator=(const StreamRequest&) = delete;
    // Both streamers stop, so a host that was given a scene is told on each port.
    ~StreamRequest();

    int32_t GetId() const { return id; }
    // Names both streamers' ports after `pid`.
    void SetId(int32_t pid);
    const std::string& GetHostDescription() const { return hostDescription; }
    void SetHostDescription(const std::string& description);

    // Null while unattached.
    IStreamedScene* GetScene() const { return scene; }
    // Leaves the current scene; with a scene, both streamers announce it at
    // their next pass (also when it is the same one), otherwise both take
    // back a scene they had given.
    void SetScene(IStreamedScene* newScene);

    // True when the App streamer was started now.
    bool StartStream() { return appStreamer.Start(); }
    bool StopStream() { return appStreamer.Stop(); }
    bool IsStreaming() const { return appStreamer.IsRunning(); }
    bool StartPreview() { return appPreviewStreamer.Start(); }
    bool StopPreview() { return appPreviewStreamer.Stop(); }

    // Notices to the host's App port; they reach it also before the first start.
    void NotifyShuttingDown() { appStreamer.NotifyShuttingDown(); }
    void Mute() { appStreamer.Mute(); }
    void Unmute() { appStreamer.Unmute(); }

    // The App streamer's counts of its current run (0 once it stops).
    int32_t GetStreamDuration() const { return appStreamer.GetStreamDuration(); }
    int32_t GetBusyDuration() const { return appStreamer.GetBusyDuration(); }
    int32_t GetNoDeviceDuration() const { return appStreamer.GetNoDeviceDuration(); }
    int32_t GetWifiDuration() const { return appStreamer.GetWifiDuration(); }

private:
    int32_t id = 0;
    std::string hostDescription;
    IStreamedScene* scene = nullptr;
    // The AppPreview streamer is destroyed first.
    Streamer appStreamer;
    Streamer appPreviewStreamer;
};
