// What the scene manager asks of the command manager that owns it: the stream
// requests it holds let go of a scene before the scene goes, and each source a
// scene file names is looked up among the held cameras, capture devices and
// input streams and put back into the scene. The command manager hands it to
// the SceneManager it makes; tests hand in a recording fake.
#pragma once

#include "protobuf/QVXServiceAPI.h"

#include <cstdint>
#include <string>

class Scene;

class ISceneManagerOwner {
public:
    // Takes the stream-request list's lock, which comes before every scene lock.
    virtual void DetachStreamRequestsFromScene(int32_t sceneId) = 0;
    // Each logs what it refuses: a null scene, a source not held, a slot taken.
    virtual void AddSavedCameraToScene(Scene* scene, const std::string& modelName,
        const std::string& serialNumber, const qvxapi::APIFrameModifier& apiModifier)
        = 0;
    virtual void AddCaptureDeviceToScene(
        Scene* scene, const std::string& deviceId, const qvxapi::APIFrameModifier& apiModifier)
        = 0;
    virtual void AddSavedInputStreamToScene(
        Scene* scene, int32_t id, const qvxapi::APIFrameModifier& apiModifier)
        = 0;

protected:
    ISceneManagerOwner() = default;
    ISceneManagerOwner(const ISceneManagerOwner&) = delete;
    ISceneManagerOwner& operator=(const ISceneManagerOwner&) = delete;
    ~ISceneManagerOwner() = default;
};
