// What an App streamer reads of the scene it serves when it counts a host's
// streaming seconds: the status screen of the last composition and whether a
// camera reached over Wi-Fi is in it. Scene implements it; the streamer only
// reads it inside its own lock, so the scene must outlive a SetSource(nullptr).
#pragma once

#include "scene/StatusScreen.h"

class ISceneStatus {
public:
    virtual StatusScreen GetStatusScreen() = 0;
    virtual bool HasWifiCamera() = 0;

protected:
    ISceneStatus() = default;
    ISceneStatus(const ISceneStatus&) = delete;
    ISceneStatus& operator=(const ISceneStatus&) = delete;
    ~ISceneStatus() = default;
};
