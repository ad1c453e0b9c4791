// What a plug-in does with a scene's frame channel: opens it read-only and
// copies out the newest frame with pread (nothing is mapped). For the peer
// tools and end-to-end tests.
#pragma once

#include "core/SharedMemFrameChannel.h"

#include <cstdint>
#include <vector>

class FrameChannelReader {
public:
    bool Open(int32_t sceneId);
    // The newest frame into `*pixels`; with `onlyNew`, only one newer than the last read.
    bool Read(std::vector<uint8_t>* pixels, bool onlyNew);

    int32_t Width() const { return channel.Width(); }
    int32_t Height() const { return channel.Height(); }
    int32_t BytesPerPixel() const { return channel.BytesPerPixel(); }
    int32_t LastIndex() const { return lastIndex; }

private:
    SharedMemFrameChannel channel;
    // A reader starts at 0, not -1 (the channel refuses a negative last index).
    int32_t lastIndex = 0;
};
