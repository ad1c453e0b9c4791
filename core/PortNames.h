// Names of the message ports the service serves and sends to: the port prefix
// fixed at build time (platform/PortPrefix.h), ".Tavimo.", the kind, and for per-object ports "." and the id.
// Every program that speaks to the service builds its names here.
#pragma once

#include "platform/PortPrefix.h"

#include <string>

namespace PortKind {
inline constexpr const char* kCommand = "Command";
inline constexpr const char* kCameraEvent = "CameraEvent";
inline constexpr const char* kInputStreamEvent = "InputStreamEvent";
inline constexpr const char* kStreamRequestEvent = "StreamRequestEvent";
inline constexpr const char* kApp = "App";
inline constexpr const char* kAppPreview = "AppPreview";
inline constexpr const char* kScenePreview = "ScenePreview";
inline constexpr const char* kCameraPreview = "CameraPreview";
inline constexpr const char* kInputStream = "InputStream";
inline constexpr const char* kProxyCommand = "ProxyCommand";
inline constexpr const char* kCameraProxy = "CameraProxy";
inline constexpr const char* kPairingCommand = "PairingCommand";
// Bound by the running service and never served: the namespace's one service.
inline constexpr const char* kServiceInstance = "ServiceInstance";
} // namespace PortKind

// Prefix + ".Tavimo." + kind + "." + id.
std::string PortName(const std::string& kind, const std::string& id);
