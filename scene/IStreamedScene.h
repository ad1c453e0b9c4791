// A scene as the stream requests attached to it use it: a frame source named
// by its id, whose status its App streamer counts, and which knows how many
// requests it serves (that count sets its frame rate). Scene implements it.
#pragma once

#include "imaging/IFrameSource.h"
#include "scene/ISceneStatus.h"

#include <cstdint>

class IStreamedScene : public IFrameSource, public ISceneStatus {
public:
    virtual int32_t GetSceneId() const = 0;
    virtual void AddStreamRef() = 0;
    // Never below 0.
    virtual void ReleaseStreamRef() = 0;

protected:
    IStreamedScene() = default;
    ~IStreamedScene() = default;
};
