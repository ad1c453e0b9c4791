// Owner of one POSIX file descriptor: closes it when it goes, so no early
// return leaks one. Move-only.
#pragma once

#include <unistd.h>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int owned)
        : fd(owned)
    {}
    ~UniqueFd() { Close(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

    // Hands the descriptor to another owner, which closes it.
    int Release() { return std::exchange(fd, -1); }

    // Closes now; 0, or -1 with errno set (a failed close can mean lost data).
    int Close()
    {
        if (fd < 0)
            return 0;
        return ::close(std::exchange(fd, -1));
    }

private:
    int fd = -1;
};
