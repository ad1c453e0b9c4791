/*
 * Assembles a request from its header and data, fed from memory or received in place. Each round
 * makes room if MustGrow says so, writes into Room and counts the bytes with Commit; Feed runs
 * these rounds itself. Data fills parts first and later one whole buffer, and Commit moves the
 * state on.
 */
#include "platform/PortRequestReader.h"

#include "platform/PortTransport.h"

#include <algorithm>
#include <cstring>

size_t PortRequestReader::Wanted() const
{
    if (state != State::Reading)
        return 0;
    if (!HasHeader())
        return header.size() - headerBytes;
    return length - received;
}

size_t PortRequestReader::Feed(const uint8_t* bytes, size_t available)
{
    size_t taken = 0;
    while (taken < available && Wanted() > 0) {
        if (MustGrow() && !TakeKept())
            Grow(available - taken);
        const std::span<uint8_t> room = Room();
        const size_t count = std::min(room.size(), available - taken);
        std::memcpy(room.data(), bytes + taken, count);
        Commit(count);
        taken += count;
    }
    return taken;
}

bool PortRequestReader::MustGrow() const
{
    return state == State::Reading && HasHeader() && received == capacity;
}

bool PortRequestReader::WholeFits(size_t waiting) const
{
    // Of a length of 100 with 30 received, 20 waiting give 2 * 50 and the whole is made; 19 do
    // not.
    return 2 * (received + std::max<size_t>(waiting, 1)) >= length;
}

size_t PortRequestReader::GrowthBytes(size_t waiting) const
{
    if (!MustGrow())
        return 0;
    if (WholeFits(waiting))
        return length;
    // Each part at most doubles what came and ends by half the data, where
    // the whole is made: what is copied into it stays as little as it may.
    const size_t half = length - length / 2;
    // With 40 of 100 received and 5 waiting, 40 is cut to the 10 left before half. The result is
    // at least 1, since WholeFits failed even for one byte more.
    return std::min(std::max({waiting, received, size_t(1)}), half - received);
}

void PortRequestReader::Grow(size_t waiting)
{
    if (!MustGrow())
        return;
    const size_t bytes = GrowthBytes(waiting);
    if (!WholeFits(waiting)) {
        parts.push_back(Part{std::make_unique_for_overwrite<uint8_t[]>(bytes), bytes});
        capacity += bytes;
        return;
    }
    data = buffers != nullptr ? buffers->New(bytes) : RequestBufferPool::Unpooled(bytes);
    size_t at = 0;
    // MustGrow held, so every part is full and the copied sizes add up to what was received.
    for (const Part& part : parts) {
        std::memcpy(data.get() + at, part.bytes.get(), part.size);
        at += part.size;
    }
    parts.clear();
    capacity = bytes;
}

std::span<uint8_t> PortRequestReader::Room()
{
    if (state != State::Reading)
        return {};
    if (!HasHeader())
        return {header.data() + headerBytes, header.size() - headerBytes};
    const size_t free = capacity - received;
    if (data)
        return {data.get() + received, free};
    if (parts.empty())
        return {};
    Part& last = parts.back();
    // Only the last part can have free room, because another is added only when all are full.
    return {last.bytes.get() + (last.size - free), free};
}

void PortRequestReader::Commit(size_t count)
{
    if (state != State::Reading)
        return;
    if (!HasHeader()) {
        headerBytes += std::min(count, header.size() - headerBytes);
        if (HasHeader())
            HeaderDone();
        return;
    }
    received += std::min(count, capacity - received);
    if (received == length)
        state = State::Complete;
}

// An empty request completes here, as no data bytes will follow to complete it in Commit.
void PortRequestReader::HeaderDone()
{
    PortWire::DecodeHeader(header, &messageId, &length);
    // Refused before anything is allocated for it.
    if (length > PortTransport::kMaxLength)
        state = State::TooLarge;
    else if (length == 0)
        state = State::Complete;
}

bool PortRequestReader::TakeKept()
{
    // Nothing received means nothing allocated yet either.
    if (buffers == nullptr || !MustGrow() || received > 0)
        return false;
    data = buffers->Reuse(length);
    if (!data)
        return false;
    capacity = length;
    return true;
}

RequestBufferPool::Buffer PortRequestReader::TakeData()
{
    // The pool is told before received is reset below, while the count is still known.
    if (buffers != nullptr && data)
        buffers->Delivered(data.get(), received);
    parts.clear();
    capacity = 0;
    received = 0;
    return std::move(data);
}
