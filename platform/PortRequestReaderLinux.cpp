#include "platform/PortRequestReader.h"

#include "platform/PortTransport.h"

#include <algorithm>
#include <cstring>

size_t PortRequestReader::Wanted() const
{
    if (state != State::Reading)
        return 0;
    if (headerBytes < header.size())
        return header.size() - headerBytes;
    return length - data.size();
}

size_t PortRequestReader::Feed(const uint8_t* bytes, size_t available)
{
    size_t taken = 0;
    while (taken < available && Wanted() > 0)
        taken += FeedPart(bytes + taken, available - taken);
    return taken;
}

size_t PortRequestReader::FeedPart(const uint8_t* bytes, size_t available)
{
    const size_t taken = std::min(available, Wanted());
    if (taken == 0)
        return 0;
    if (headerBytes < header.size()) {
        std::memcpy(header.data() + headerBytes, bytes, taken);
        headerBytes += taken;
        if (headerBytes == header.size()) {
            PortWire::DecodeHeader(header, &messageId, &length);
            // Refused before anything is allocated for it.
            if (length > PortTransport::kMaxLength)
                state = State::TooLarge;
            else if (length == 0)
                state = State::Complete;
        }
        return taken;
    }
    data.insert(data.end(), bytes, bytes + taken);
    if (data.size() == length)
        state = State::Complete;
    return taken;
}
