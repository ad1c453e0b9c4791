// What a scene reads of its sources beyond IFrameSource, chosen by the
// source's type: a maker camera's status, names and Wi-Fi flag, a capture
// device's id and whether it streams, an input stream's id. Kept in one place
// so that the scene needs no more of the device classes than this.
#pragma once

#include "imaging/IFrameSource.h"

#include <cstdint>
#include <string>

namespace SceneSourceInfo {

// A source type that a scene treats as a camera: a maker camera or a capture device.
bool IsCameraType(int32_t type);
// A maker camera's CameraStatus (0 closed ... 5 streaming paused); -1 for any
// other source.
int32_t CameraStatusOf(IFrameSource* source);
// A maker camera reached through the Wi-Fi proxy.
bool IsWifiCamera(IFrameSource* source);
// A maker camera's model name and serial number (empty for other sources).
std::string CameraModelName(IFrameSource* source);
std::string CameraSerialNumber(IFrameSource* source);
// A capture device streams (status 2); true for every other source.
bool IsCaptureDeviceStreaming(IFrameSource* source);
// A capture device's id (its source id is the device id, "." and the device id).
std::string CaptureDeviceId(IFrameSource* source);
// An input stream's id (its source id in decimal); -1 when it does not read.
int32_t InputStreamId(IFrameSource* source);

} // namespace SceneSourceInfo
