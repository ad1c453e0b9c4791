/*
 * Keeps a host's two streamers in step: an id or scene set here reaches both, while starting and
 * stopping stay separate for each.
 */
#include "scene/StreamRequest.h"

#include "core/Logger.h"

// The first streamer copies the clock and the second takes it over; this relies on appStreamer
// being declared first.
StreamRequest::StreamRequest(Streamer::PassClock clock)
    : appStreamer(clock)
    , appPreviewStreamer(std::move(clock))
{
    Logger::Log("stream request instantiated", kLogDebug);
}

StreamRequest::~StreamRequest()
{
    Logger::Log("stream request " + std::to_string(id) + " destroyed", kLogDebug);
}

void StreamRequest::SetId(int32_t pid)
{
    id = pid;
    const std::string text = std::to_string(pid);
    // Each streamer is stopped before its kind and id change, so it does not run while its port is
    // renamed. It is not started again here.
    appStreamer.Stop();
    appStreamer.SetKind(StreamerKind::App);
    appStreamer.SetId(text);
    appPreviewStreamer.Stop();
    appPreviewStreamer.SetKind(StreamerKind::AppPreview);
    appPreviewStreamer.SetId(text);
}

void StreamRequest::SetHostDescription(const std::string& description)
{
    hostDescription = description;
    Logger::Log("SetHostDescription: setting host description to " + description, kLogInfo);
}

void StreamRequest::SetScene(IStreamedScene* newScene)
{
    if (scene != nullptr)
        scene->ReleaseStreamRef();
    scene = newScene;
    if (newScene != nullptr) {
        // Each streamer announces the scene at its next pass, also when it is
        // the same one.
        appStreamer.SetSource(newScene, newScene);
        appPreviewStreamer.SetSource(newScene, newScene);
        newScene->AddStreamRef();
        return;
    }
    // Both sources are cleared before either streamer is deactivated.
    appStreamer.SetSource(nullptr);
    appPreviewStreamer.SetSource(nullptr);
    appStreamer.Deactivate();
    appPreviewStreamer.Deactivate();
}
