// One TurboJPEG compressor handle, owned for as long as the object lives:
// turns the simulated cameras' RGB pictures into live-view JPEGs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kpxsim {

class JpegCompressor {
public:
    JpegCompressor();

    // Compresses `rgb` (3 bytes a pixel, rows packed) into `*jpeg`; false when
    // the handle could not be made or TurboJPEG refuses the picture.
    bool Compress(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* jpeg);

private:
    struct HandleCloser {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, HandleCloser> handle;
};

} // namespace kpxsim
