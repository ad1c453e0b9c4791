// The Wi-Fi camera that the proxy helper reaches: one camera with a session,
// a stream, a preview, recording, eight settings and the gaze and blur flags,
// answering the camera commands the service forwards as such a camera would.
// Owned by the helper's main; answered on the command port's thread, read by
// the frame sender.
#pragma once

#include "protobuf/QVXServiceAPI.h"
#include "tools/proxy-helper/ProxyHelper.pb.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

class WifiCamera {
public:
    // Unpaired, it opens no session: every command that needs one is refused.
    WifiCamera(proxyhelper::Identity identity, bool paired);

    // The answer to one forwarded camera command. A command that names
    // another camera is refused (ERROR); one without a camera means this one.
    qvxapi::APIResponse Answer(const qvxapi::APICommand& command);

    const proxyhelper::Identity& GetIdentity() const { return identity; }
    // After CAMERA_START_PREVIEW, until the preview, the stream or the session ends.
    bool IsPreviewing() const { return previewing; }

private:
    struct Setting {
        int32_t current;
        std::vector<int32_t> valid;
    };

    bool NamesOtherCamera(const qvxapi::APICommand& command) const;
    qvxapi::APICamera* AddSelf(qvxapi::APIResponse& response) const;
    int Open(qvxapi::APIResponse& response);
    int Close();
    int StartStream(qvxapi::APIResponse& response);
    int StopStream();
    int StartPreview();
    int SetRecording(bool on);
    int GetSettings(qvxapi::APIResponse& response) const;
    int SetSettings(const qvxapi::APICommand& command);
    int SetFlag(const qvxapi::APICommand& command, bool gaze);

    const proxyhelper::Identity identity;
    const bool paired;
    bool sessionOpen = false;
    bool streaming = false;
    std::atomic<bool> previewing{false};
    bool recording = false;
    bool gazeCorrection = false;
    bool backgroundBlur = false;
    // By APICameraSetting type, 1 to 8.
    std::map<int, Setting> settings;
};
