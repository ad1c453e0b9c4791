// Encodes RGB pictures as JPEG files: for the status images the build makes
// and for the pictures tests and benchmarks decode. Not part of the service.
#pragma once

#include <cstdint>
#include <vector>

// `rgb` holds width x height pixels of R, G, B, rows packed; empty on failure.
std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality);
