// A frame channel that another process forged: the input is the object's
// bytes. The reader opens it, reads, and reads again after the object was cut
// to a size that the last two bytes choose; it must fail cleanly, never crash
// or copy past what it checked.
#include "core/SharedMemFrameChannel.h"
#include "fuzz/FuzzEnvironment.h"
#include "platform/UniqueFd.h"
#include "tools/FrameChannelReader.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int32_t kChannel = 7;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvxfuzz::Environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string name = SharedMemFrameChannel::ObjectName(kChannel);
    const off_t cut = off_t(data[size - 2]) << 8 | data[size - 1];
    shm_unlink(name.c_str());
    {
        UniqueFd fd(shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
        if (!fd || write(fd.Get(), data, size - 2) != ssize_t(size - 2))
            return 0;
    }
    FrameChannelReader reader;
    if (reader.Open(kChannel)) {
        const size_t frameBytes
            = size_t(reader.Width()) * size_t(reader.Height()) * size_t(reader.BytesPerPixel());
        std::vector<uint8_t> pixels;
        if (reader.Read(&pixels, false))
            qvxfuzz::Check(pixels.size() == frameBytes);
        UniqueFd fd(shm_open(name.c_str(), O_RDWR, 0));
        if (fd && ftruncate(fd.Get(), cut) == 0)
            reader.Read(&pixels, false);
    }
    shm_unlink(name.c_str());
    return 0;
}
