// Sole owner of one file descriptor (socket, eventfd, shared-memory object):
// closes it when destroyed or replaced, so no early return leaks one.
#pragma once

#include <unistd.h>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor)
        : fd(descriptor)
    {}
    ~UniqueFd() { Reset(); }

    UniqueFd(UniqueFd&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd; }
    bool IsValid() const { return fd >= 0; }

    void Reset(int descriptor = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = descriptor;
    }

private:
    int fd = -1;
};
