// Turns RGB or RGBA pixels into JPEG files, keeping one TurboJPEG compressor
// for as long as it lives; never shared between threads. The service itself
// only decodes; the simulated cameras, the status-image maker and the peer
// tools encode with this.
#pragma once

#include "platform/TurboJpegHandle.h"

#include <cstdint>
#include <vector>

class TurboJpegEncoder {
public:
    TurboJpegEncoder();

    // `pixels` holds `height` rows of `width` pixels of 3 (R, G, B) or 4 (R, G,
    // B, A) bytes, packed; empty when they cannot be encoded.
    std::vector<uint8_t> Encode(const uint8_t* pixels, int width, int height, int bytesPerPixel, int quality);

private:
    TurboJpegHandle compressor;
};

// One picture of packed R, G, B pixels, with a compressor of its own.
std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality);
