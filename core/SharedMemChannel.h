// One POSIX shared-memory object mapped into this process, with reads and writes
// that never reach past its size. Owns the mapping; removes the object's name
// only when it created the object.
#pragma once

#include <cstdint>
#include <string>

class SharedMemChannel {
public:
    SharedMemChannel() = default;
    SharedMemChannel(const SharedMemChannel&) = delete;
    SharedMemChannel& operator=(const SharedMemChannel&) = delete;
    ~SharedMemChannel();

    // A fresh, zeroed object of `size` bytes (mode 0600) mapped for writing; an
    // object left over under that name is removed first.
    bool Create(const std::string& name, int32_t size);
    // Maps `size` bytes of an existing object read-only.
    bool Open(const std::string& name, int32_t size);
    // Unmaps, and removes the name when this channel created the object.
    void Close();

    // Copy `length` bytes at `offset` when they lie within the mapping; else log and copy nothing.
    bool Write(const void* source, int32_t length, int32_t offset);
    bool Read(void* destination, int32_t length, int32_t offset) const;

    const std::string& Name() const { return name; }
    int32_t Size() const { return size; }
    bool IsMapped() const { return address != nullptr; }

protected:
    static void LogError(const std::string& text);

private:
    bool Fits(int32_t length, int32_t offset) const;

    std::string name;
    void* address = nullptr;
    int32_t size = 0;
    bool created = false;
};
