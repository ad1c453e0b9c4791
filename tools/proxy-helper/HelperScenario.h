// The proxy helper's scenario file, named by QVX_PROXY_SCENARIO: how the helper
// answers its pid request and shutdown, its start delay, and the Wi-Fi camera
// it reaches, or that none is paired. Read once at start; without the variable
// every default holds.
#pragma once

#include "tools/proxy-helper/ProxyHelper.pb.h"

#include <string>

namespace HelperScenario {

inline constexpr const char* kVariable = "QVX_PROXY_SCENARIO";

// The scenario with its defaults filled in; false with the reason when the
// file cannot be read, is larger than 1 MiB, does not parse or breaks a rule.
bool Load(proxyhelper::Scenario* scenario, std::string* error);

// Frame settings within their bounds (1 to 4096 pixels a side, 3 or 4 bytes
// per pixel, 1 to 60 frames a second); false with the reason otherwise.
bool CheckFrames(const proxyhelper::FrameSettings& frames, std::string* error);

} // namespace HelperScenario
