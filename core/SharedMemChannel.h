// One POSIX shared-memory object, with reads and writes that never reach past
// its size: the creator maps it for writing; a reader copies out of it through
// its descriptor, so an object that another process shrinks fails the read
// instead of killing the reader (SIGBUS). Owns the mapping and the descriptor;
// removes the object's name only when it created the object.
#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <string>

class SharedMemChannel {
public:
    SharedMemChannel() = default;
    SharedMemChannel(const SharedMemChannel&) = delete;
    SharedMemChannel& operator=(const SharedMemChannel&) = delete;
    ~SharedMemChannel();

    // A fresh, zeroed object of `size` bytes (mode 0600 whatever the umask)
    // mapped for writing; an object left over under that name is removed first.
    bool Create(const std::string& name, int32_t size);
    // Opens an existing object of at least `size` bytes for reading.
    bool Open(const std::string& name, int32_t size);
    // Unmaps and closes, and removes the name when this channel created the object.
    void Close();

    // Copy `length` bytes at `offset` when they lie within the mapping; else log and copy nothing.
    // Writes need the creator's mapping; a read that finds the object shrunk fails.
    bool Write(const void* source, int32_t length, int32_t offset);
    bool Read(void* destination, int32_t length, int32_t offset) const;

    const std::string& Name() const { return name; }
    int32_t Size() const { return size; }
    // Created or opened.
    bool IsMapped() const { return address != nullptr || bool(readFd); }

protected:
    static void LogError(const std::string& text);
    // The int32 at `offset` (4-aligned) of the creator's mapping, for stores
    // that other processes must see in order; null when not created here.
    int32_t* MappedWord(int32_t offset) const;
    // The `length` bytes at `offset` of the creator's mapping, for a writer
    // that fills them in place; null when not created here or not inside.
    uint8_t* MappedBytes(int32_t offset, int32_t length) const;

private:
    bool Fits(int32_t length, int32_t offset) const;

    std::string name;
    void* address = nullptr;
    UniqueFd readFd;
    int32_t size = 0;
    bool created = false;
};
