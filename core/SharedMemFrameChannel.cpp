#include "core/SharedMemFrameChannel.h"

#include "platform/PortTransport.h"

#include <atomic>
#include <climits>

namespace {

constexpr const char* kBaseName = "VGF2aW1vU2hhcmVkRnJhbWVz";
constexpr int32_t kLatestIndexOffset = 0;
constexpr int32_t kNoFrame = -1;

} // namespace

SharedMemFrameChannel::~SharedMemFrameChannel()
{
    Close();
}

std::string SharedMemFrameChannel::ObjectName(int32_t id)
{
    // Shared-memory names are global on the machine: the port namespace keeps
    // parallel test runs apart here too.
    std::string space = PortTransport::ExplicitNamespace();
    std::string base = kBaseName + std::to_string(id);
    return space.empty() ? "/" + base : "/" + space + "." + base;
}

bool SharedMemFrameChannel::IsValidFormat(
    int32_t frameWidth, int32_t frameHeight, int32_t pixelBytes, int32_t slotBytes)
{
    if (frameWidth <= 0 || frameHeight <= 0 || pixelBytes <= 0 || slotBytes <= 0)
        return false;
    // Three int32 factors can overflow 64 bits; two cannot, and a slot never exceeds int32.
    const int64_t pixels = int64_t(frameWidth) * frameHeight;
    if (pixels > INT32_MAX)
        return false;
    return pixels * pixelBytes == slotBytes && ObjectSize(slotBytes) <= INT32_MAX;
}

bool SharedMemFrameChannel::Create(
    int32_t id, int32_t frameWidth, int32_t frameHeight, int32_t pixelBytes, int32_t slotBytes)
{
    Close();
    if (!IsValidFormat(frameWidth, frameHeight, pixelBytes, slotBytes)) {
        LogError("invalid frame format");
        return false;
    }
    if (!SharedMemChannel::Create(ObjectName(id), int32_t(ObjectSize(slotBytes))))
        return false;
    const int32_t header[5] = {kNoFrame, frameWidth, frameHeight, pixelBytes, slotBytes};
    Write(header, sizeof(header), 0);
    writeCount = 0;
    width = frameWidth;
    height = frameHeight;
    bytesPerPixel = pixelBytes;
    frameSize = slotBytes;
    return true;
}

void SharedMemFrameChannel::WriteFrame(std::span<const uint8_t> pixels)
{
    if (pixels.size() < size_t(frameSize)) {
        LogError("unable to write buffer");
        return;
    }
    if (!Write(pixels.data(), frameSize, SlotOffset(writeCount)))
        return;
    PublishNext();
}

uint8_t* SharedMemFrameChannel::NextSlot() const
{
    if (frameSize <= 0)
        return nullptr;
    return MappedBytes(SlotOffset(writeCount), frameSize);
}

void SharedMemFrameChannel::PublishNext()
{
    if (NextSlot() == nullptr)
        return;
    PublishLatest(writeCount);
    writeCount = writeCount == INT32_MAX ? 0 : writeCount + 1;
}

void SharedMemFrameChannel::Reset()
{
    PublishLatest(kNoFrame);
    writeCount = 0;
}

void SharedMemFrameChannel::PublishLatest(int32_t index)
{
    // A release store: the slot is complete for every reader that sees its
    // index. Lock-free int32 atomics need no address of their own, so the
    // object's layout is unchanged for the readers in other processes.
    static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
    if (int32_t* latest = MappedWord(kLatestIndexOffset))
        std::atomic_ref<int32_t>(*latest).store(index, std::memory_order_release);
}

void SharedMemFrameChannel::Close()
{
    writeCount = 0;
    width = 0;
    height = 0;
    bytesPerPixel = 0;
    frameSize = 0;
    SharedMemChannel::Close();
}

bool SharedMemFrameChannel::Open(int32_t id)
{
    Close();
    const std::string objectName = ObjectName(id);
    if (!SharedMemChannel::Open(objectName, kHeaderSize))
        return false;
    int32_t header[5] = {};
    bool read = Read(header, sizeof(header), 0);
    SharedMemChannel::Close();
    // Checked in 64 bits before anything is mapped or copied by these sizes.
    if (!read || !IsValidFormat(header[1], header[2], header[3], header[4])) {
        LogError("invalid header");
        return false;
    }
    if (!SharedMemChannel::Open(objectName, int32_t(ObjectSize(header[4]))))
        return false;
    width = header[1];
    height = header[2];
    bytesPerPixel = header[3];
    frameSize = header[4];
    return true;
}

bool SharedMemFrameChannel::ReadFrame(int32_t* lastIndex, std::span<uint8_t> destination, bool onlyNew) const
{
    if (lastIndex == nullptr || *lastIndex < 0 || destination.size() < size_t(frameSize) || !IsMapped())
        return false;
    // Read through the descriptor like the slot (a mapping could kill us when
    // the object shrinks); the slot's offset depends on the index read, which
    // orders the two reads.
    int32_t latest = kNoFrame;
    if (!Read(&latest, sizeof(latest), kLatestIndexOffset))
        return false;
    if (latest < 0 || (onlyNew && latest == *lastIndex))
        return false;
    if (!Read(destination.data(), frameSize, SlotOffset(latest)))
        return false;
    *lastIndex = latest;
    return true;
}
