#include "core/SharedMemChannel.h"

#include "core/Logger.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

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
    UniqueFd fd(shm_open(objectName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
    if (!fd) {
        LogError("shm_open error");
        return false;
    }
    name = objectName;
    created = true;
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
    // Touching a mapping past the object's end would kill the reader (SIGBUS).
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0 || objectSize <= 0 || status.st_size < objectSize) {
        LogError("object too small");
        return false;
    }
    void* mapped = mmap(nullptr, size_t(objectSize), PROT_READ, MAP_SHARED, fd.Get(), 0);
    if (mapped == MAP_FAILED) {
        LogError("mmap error");
        return false;
    }
    name = objectName;
    address = mapped;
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
    size = 0;
    created = false;
}

bool SharedMemChannel::Fits(int32_t length, int32_t offset) const
{
    return address != nullptr && length >= 0 && offset >= 0
        && int64_t(offset) + int64_t(length) <= int64_t(size);
}

bool SharedMemChannel::Write(const void* source, int32_t length, int32_t offset)
{
    if (source == nullptr || !Fits(length, offset)) {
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
    std::memcpy(destination, static_cast<const uint8_t*>(address) + offset, size_t(length));
    return true;
}
