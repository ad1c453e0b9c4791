// While a FailingAllocations lives, every allocation of at least its number
// of bytes on its thread throws std::bad_alloc, as when memory runs out.
// FailingAllocations.cpp replaces the global operator new and delete of the
// program that links it (malloc and free underneath): a test program of its own.
#pragma once

#include <cstddef>

class FailingAllocations {
public:
    explicit FailingAllocations(size_t bytes);
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
    ~FailingAllocations();

private:
    const size_t previous;
};
