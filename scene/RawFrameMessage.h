// The one payload of every message port that carries pixels (input streams,
// proxy frames, camera previews): three native-order int32s (width, height,
// bytes per pixel), then `height` rows whose stride is whatever the rest of
// the message divided by the height comes to. There is no stride field.
#pragma once

#include "imaging/Frame.h"
#include "platform/RequestBufferPool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RawFrameMessage {
public:
    static constexpr size_t kHeaderSize = 12;
    // The largest message a frame takes over (tight RGBA rows of the most
    // pixels any frame has): a frame port keeps buffers up to this size.
    static constexpr size_t kLargestTaken = kHeaderSize + 4 * size_t(KETA::kMaxFramePixels);

    // A message that passed every check; `rows` points into the parsed data.
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerPixel = 0;
    int32_t stride = 0;
    const uint8_t* rows = nullptr;

    // The message in `data`, or nothing when it is malformed: 12 bytes or
    // fewer, sides outside 1 ... kMaxImageSide, bytes per pixel other than 3
    // or 4, a rest that is not whole rows, or rows shorter than their pixels.
    // Every size is computed in 64 bits, so no header can overflow a later copy.
    static std::optional<RawFrameMessage> Parse(const uint8_t* data, size_t length);
    // The same checks on a header and rows that arrive apart (a saved file
    // keeps its record between them); `rowsLength` bytes at `rows`.
    static std::optional<RawFrameMessage> FromRows(
        int32_t width, int32_t height, int32_t bytesPerPixel, const uint8_t* rows, size_t rowsLength);

    // The message for `frame`: its geometry, then its whole pixel buffer
    // (height x stride bytes, so the receiver derives the frame's own stride).
    // Empty when the frame's geometry does not fit its data.
    static std::vector<uint8_t> Build(const Frame& frame);

    // The reply every frame port gives to every message, accepted or dropped:
    // "success" and its terminating zero.
    static std::vector<uint8_t> SuccessReply();

    // The pixels as a new raw RGBA frame with tight rows (3-byte pixels
    // widened with alpha 255, channel order kept).
    std::unique_ptr<Frame> ToRgbaFrame() const;
    // The same from `message`, the whole message this was parsed from: tight
    // RGBA rows are taken over where they lie instead of being copied, and
    // the message's buffer is recycled once the frame goes.
    std::unique_ptr<Frame> ToRgbaFrame(RequestBufferPool::Buffer message) const;
    // `length` bytes of a message lent by its sender, copied into an array
    // that ToRgbaFrame(message) may take over (null when there are none).
    static RequestBufferPool::Buffer Copy(const uint8_t* data, size_t length);

    // The frame has at most kMaxFramePixels, the most of any frame the
    // service keeps; else the warning "<receiver>: frame of W x H dropped:
    // more than 4096 x 4096 pixels", before anything is allocated for it.
    bool FitsFrameBound(const std::string& receiver) const;
};
