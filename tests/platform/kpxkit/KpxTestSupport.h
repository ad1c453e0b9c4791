// Helpers the simulated SDK's tests share: listing cameras through the SDK,
// waiting a bounded time for another thread, and decoding a live-view JPEG.
#pragma once

#include "platform/kpxkit/KPXKIT.h"
#include "tests/support/WaitUntil.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kpxtest {

// The refs of KpxGetCameraList, in its order; empty when a call fails.
std::vector<KpxCameraRef> ListCameras();

using qvxtest::WaitUntil;

struct DecodedImage {
    int width = 0;
    int height = 0;
    // RGB, 3 bytes a pixel.
    std::vector<uint8_t> rgb;

    uint32_t Pixel(int x, int y) const;
};

// Decodes with TurboJPEG directly; false when the bytes are not a JPEG.
bool DecodeJpeg(const void* data, uint64_t length, DecodedImage* image);

// One download into a fresh stream, released again; `jpeg` gets the bytes on success.
KpxError DownloadOnce(KpxCameraRef camera, std::vector<uint8_t>* jpeg);

// Writes a 4-byte property value.
KpxError SetWord(KpxCameraRef camera, KpxPropertyID property, int32_t value);
KpxError GetWord(KpxCameraRef camera, KpxPropertyID property, int32_t* value);

} // namespace kpxtest
