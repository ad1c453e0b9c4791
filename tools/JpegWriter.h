// Writes RGBA pixels to a JPEG file through TurboJPEG, for qvxctl's snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// `pixels` holds `height` rows of `width` x 4 bytes (R, G, B, A), without gaps.
bool WriteJpegFile(
    const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height);
