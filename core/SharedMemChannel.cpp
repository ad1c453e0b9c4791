#include "core/SharedMemChannel.h"

#include "core/Logger.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Plug-ins read the channel as the service's own user, never as another.
constexpr mode_t kObjectMode = 0600;

} // namespace

SharedMemChannel::~SharedMemChannel()
{
    Close();
}

void SharedMemChannel::LogError(const std::string& text)
{
    Logger::Log("SharedMemChannel: " + text, kLogError);
}

bool SharedMemChannel::Create(const std::string& objectName, int32_t objectSize)
{
    Close();
    if (objectSize <= 0) {
        LogError("ftruncate error");
        return false;
    }
    // A leftover of an earlier run goes first; O_EXCL then never adopts an object
    // someone else made under this name in between.
    shm_unlink(objectName.c_str());
    UniqueFd fd(shm_open(objectName.c_str(), O_CREAT | O_EXCL | O_RDWR, kObjectMode));
    if (!fd) {
        LogError("shm_open error");
        return false;
    }
    name = objectName;
    created = true;
    // The umask cuts what shm_open asks for: under 0277 or 0777 a plug-in of
    // this user could not open the channel. A failure leaves it narrower, never wider.
    ::fchmod(fd.Get(), kObjectMode);
    if (ftruncate(fd.Get(), objectSize) != 0) {
        Close();
        LogError("ftruncate error");
        return false;
    }
    void* mapped = mmap(nullptr, size_t(objectSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (mapped == MAP_FAILED) {
        Close();
        LogError("mmap error");
        return false;
    }
    address = mapped;
    size = objectSize;
    return true;
}

bool SharedMemChannel::Open(const std::string& objectName, int32_t objectSize)
{
    Close();
    UniqueFd fd(shm_open(objectName.c_str(), O_RDONLY, 0600));
    if (!fd) {
        LogError("shm_open error");
        return false;
    }
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0 || objectSize <= 0 || status.st_size < objectSize) {
        LogError("object too small");
        return false;
    }
    // No mapping: touching one past an end that another process moved would
    // kill the reader (SIGBUS); a read through the descriptor just comes up short.
    name = objectName;
    readFd = std::move(fd);
    size = objectSize;
    return true;
}

void SharedMemChannel::Close()
{
    if (address != nullptr && munmap(address, size_t(size)) != 0)
        LogError("munmap error");
    if (created && !name.empty() && shm_unlink(name.c_str()) != 0)
        LogError("shm_unlink error");
    name.clear();
    address = nullptr;
    readFd.Close();
    size = 0;
    created = false;
}

bool SharedMemChannel::Fits(int32_t length, int32_t offset) const
{
    return IsMapped() && length >= 0 && offset >= 0 && int64_t(offset) + int64_t(length) <= int64_t(size);
}

bool SharedMemChannel::Write(const void* source, int32_t length, int32_t offset)
{
    if (source == nullptr || address == nullptr || !Fits(length, offset)) {
        LogError("unable to write buffer");
        return false;
    }
    std::memcpy(static_cast<uint8_t*>(address) + offset, source, size_t(length));
    return true;
}

bool SharedMemChannel::Read(void* destination, int32_t length, int32_t offset) const
{
    if (destination == nullptr || !Fits(length, offset)) {
        LogError("unable to read buffer");
        return false;
    }
    if (address != nullptr) {
        std::memcpy(destination, static_cast<const uint8_t*>(address) + offset, size_t(length));
        return true;
    }
    auto* bytes = static_cast<uint8_t*>(destination);
    for (int32_t done = 0; done < length;) {
        const ssize_t got = pread(readFd.Get(), bytes + done, size_t(length - done), off_t(offset) + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            LogError("unable to read buffer");
            return false;
        }
        done += int32_t(got);
    }
    return true;
}

int32_t* SharedMemChannel::MappedWord(int32_t offset) const
{
    if (offset % 4 != 0)
        return nullptr;
    return reinterpret_cast<int32_t*>(MappedBytes(offset, 4));
}

uint8_t* SharedMemChannel::MappedBytes(int32_t offset, int32_t length) const
{
    if (address == nullptr || !Fits(length, offset))
        return nullptr;
    return static_cast<uint8_t*>(address) + offset;
}
