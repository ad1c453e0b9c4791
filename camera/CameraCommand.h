// One exchange between a camera and the SDK: the call with its checks, log
// lines and status mapping. Run inline (a local object whose Execute the
// calling thread invokes) or queued on the camera's command processor, which
// runs and then deletes it.
#pragma once

#include "platform/kpxkit/KPXKIT.h"

#include <string>

class Camera;

class CameraCommand {
public:
    explicit CameraCommand(Camera* target)
        : camera(target)
    {}
    CameraCommand(const CameraCommand&) = delete;
    CameraCommand& operator=(const CameraCommand&) = delete;
    virtual ~CameraCommand() = default;

    virtual KpxError Execute() = 0;

protected:
    // False, with the warning "<name>: session not open", when the camera's
    // status is NotFound or lower; the command then does nothing and returns 0.
    bool SessionRequired(const char* name) const;
    // Logs `text` as an error, maps `code` to the camera's status and returns it.
    KpxError Fail(const std::string& text, KpxError code) const;
    // A 4-byte property read and write of the camera's ref, parameter 0.
    KpxError ReadWord(KpxPropertyID property, uint32_t* value) const;
    KpxError WriteWord(KpxPropertyID property, uint32_t value) const;

    Camera* const camera;
};
