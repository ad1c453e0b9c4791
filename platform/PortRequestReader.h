// One request of a port connection, assembled from its bytes as they arrive:
// the 8-byte header, then as many data bytes as it announces. The buffer grows
// with what actually came, never with what the header claims. Owned by the
// server's connection it belongs to; also the first step of the fuzzed path.
#pragma once

#include "platform/PortWire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class PortRequestReader {
public:
    enum class State { Reading, Complete, TooLarge };

    // Bytes still missing from the request: 0 once it is complete or refused.
    size_t Wanted() const;
    // Takes up to Wanted() bytes of `data`; returns how many it took.
    size_t Feed(const uint8_t* data, size_t length);

    State GetState() const { return state; }
    uint32_t MessageId() const { return messageId; }
    const std::vector<uint8_t>& Data() const { return data; }
    // Memory held for the request so far.
    size_t BufferedBytes() const { return data.capacity(); }

private:
    // Into the header or the data, whichever is being read.
    size_t FeedPart(const uint8_t* data, size_t length);

    PortWire::Header header{};
    size_t headerBytes = 0;
    uint32_t messageId = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
    State state = State::Reading;
};
