// One request of a port connection, assembled from its bytes as they arrive:
// the 8-byte header, then as many data bytes as it announces, received
// straight into the buffer that is handed on with the request. What it holds
// grows with what actually came (to at most twice that), never with what the
// header claims, unless its server kept a buffer of an earlier request of
// the same size, which it is then received into from the first data byte.
// Owned by the server's connection it belongs to; also the first step of the
// fuzzed path.
#pragma once

#include "platform/PortWire.h"
#include "platform/RequestBufferPool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class PortRequestReader {
public:
    enum class State { Reading, Complete, TooLarge };

    // Without a pool every buffer is the reader's own; with one (its
    // server's, which outlives it) the whole request goes into a buffer that
    // its holder may recycle into the pool, a kept one when it fits.
    explicit PortRequestReader(RequestBufferPool* pool = nullptr)
        : buffers(pool)
    {}

    // Bytes still missing from the request: 0 once it is complete or refused.
    size_t Wanted() const;
    // Takes up to Wanted() bytes of `data`; returns how many it took.
    size_t Feed(const uint8_t* data, size_t length);

    // Reading in place, for a socket: when MustGrow(), TakeKept() or else
    // Grow() first (for the `waiting` bytes known to have arrived), then the
    // bytes go into Room() and Commit() counts them.
    bool MustGrow() const;
    // Before the first data byte: the whole request goes into the buffer its
    // pool kept for one of this length, when there is one. It was held
    // already; from now on it counts as the request's.
    bool TakeKept();
    // The bytes Grow(waiting) allocates, while what it holds already stays.
    size_t GrowthBytes(size_t waiting) const;
    void Grow(size_t waiting);
    // Where the next bytes go: the rest of the header, or what is free of the
    // data's room; never more than Wanted().
    std::span<uint8_t> Room();
    void Commit(size_t count);

    State GetState() const { return state; }
    bool HasHeader() const { return headerBytes == header.size(); }
    uint32_t MessageId() const { return messageId; }
    // Data bytes received so far.
    size_t Received() const { return received; }
    // The data in one piece, which it is once complete (and while reading,
    // once half of it has come).
    std::span<const uint8_t> Data() const { return {data.get(), data ? received : 0}; }
    // Hands the whole data over (null for an empty request) and holds
    // nothing; with a pool, ends its loan of a kept buffer.
    RequestBufferPool::Buffer TakeData();
    // Memory held for the request so far.
    size_t BufferedBytes() const { return data ? data.get_deleter().Size() : capacity; }

private:
    // Until half of the data has come it goes into parts, each as large as
    // all before it, so nothing is copied while the peer may yet stall; then
    // the whole buffer is made and the parts are copied into it, once.
    struct Part {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
    };

    // Room for the waiting bytes makes the whole buffer no more than twice what came.
    bool WholeFits(size_t waiting) const;
    void HeaderDone();

    PortWire::Header header{};
    size_t headerBytes = 0;
    uint32_t messageId = 0;
    uint32_t length = 0;
    std::vector<Part> parts;
    RequestBufferPool* buffers = nullptr;
    RequestBufferPool::Buffer data;
    // The room for data bytes, never more than the length.
    size_t capacity = 0;
    size_t received = 0;
    State state = State::Reading;
};
