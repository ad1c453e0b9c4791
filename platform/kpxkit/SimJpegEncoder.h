// How the simulated cameras make their live-view JPEGs: one TurboJPEG
// compressor for as long as the encoder lives. A compressor is never shared
// between threads, so each downloading thread keeps an encoder of its own.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kpxsim {

class SimJpegEncoder {
public:
    SimJpegEncoder();

    // `rgb` holds `height` packed rows of `width` R, G, B pixels; empty when
    // they cannot be encoded.
    std::vector<uint8_t> Encode(const uint8_t* rgb, int width, int height, int quality);

private:
    std::unique_ptr<void, int (*)(tjhandle)> compressor;
};

} // namespace kpxsim
