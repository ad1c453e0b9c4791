/*
 * Reads a scene's frames through SharedMemFrameChannel; Open resets the index, so frames read
 * earlier do not count against the new channel.
 */
#include "tools/FrameChannelReader.h"

bool FrameChannelReader::Open(int32_t sceneId)
{
    lastIndex = 0;
    return channel.Open(sceneId);
}

bool FrameChannelReader::Read(std::vector<uint8_t>* pixels, bool onlyNew)
{
    if (pixels == nullptr || !channel.IsMapped())
        return false;
    pixels->resize(size_t(channel.FrameSize()));
    return channel.ReadFrame(&lastIndex, *pixels, onlyNew);
}
