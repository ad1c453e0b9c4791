// Request buffers that go back to the port server that made them once their
// last holder frees them, so that the next request of the same size is
// received straight into pages that are mapped already: nothing is copied on
// the way and no page is faulted in again. Only a buffer its holder chose to
// recycle comes back (a frame port's frame that took its pixels over, once
// the ring lets it go), or one it lent, which it held already: a request
// that was dropped leaves nothing held that was not before. It keeps one
// buffer, the last to come back, of at most the size it was made for, and
// lends it to one request at a time; one that comes back after the pool is
// gone is freed. Its large buffers are whole huge pages where that adds no
// more than a 64th, which the budgets of request bytes leave out. Shared by
// a server and the buffers it handed out; any thread may free one.
#pragma once

#include "platform/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class RequestBufferPool : public std::enable_shared_from_this<RequestBufferPool> {
public:
    // Frees a buffer, or gives it back to its pool.
    class Return {
    public:
        // No member initialisers: the pool's own Buffer member needs this inside the pool's class.
        Return()
            : size(0)
            , mapped(false)
            , recycled(false)
        {}
        void operator()(uint8_t* bytes) const;
        // From now on the buffer goes back to its pool when freed, not
        // only freed (nothing for a buffer without a pool).
        void Recycle() { recycled = true; }
        // The bytes the buffer was made for.
        size_t Size() const { return size; }

    private:
        friend class RequestBufferPool;
        // Only the pool makes one: it knows how each buffer is freed.
        Return(std::weak_ptr<RequestBufferPool> owner, size_t bytes, bool hugePages, bool again = false)
            : pool(std::move(owner))
            , size(bytes)
            , mapped(hugePages)
            , recycled(again)
        {}

        std::weak_ptr<RequestBufferPool> pool;
        size_t size;
        // Mapped as huge pages rather than taken from the heap.
        bool mapped;
        bool recycled;
    };
    using Buffer = std::unique_ptr<uint8_t[], Return>;

    // `size` uninitialised bytes from the heap that no pool takes back.
    static Buffer Unpooled(size_t size);

    // A pool that keeps buffers of up to `largest` bytes.
    static std::shared_ptr<RequestBufferPool> Make(size_t largest);
    RequestBufferPool(const RequestBufferPool&) = delete;
    RequestBufferPool& operator=(const RequestBufferPool&) = delete;

    // `size` uninitialised bytes that may come back here (when they are no
    // more than the largest kept); a buffer is freed only through its Return.
    Buffer New(size_t size);
    // The kept buffer, lent to a request of `length` bytes still arriving:
    // it comes back here whatever becomes of the request. Null when none of
    // that length is kept, or one is lent already (a peer that stalls holds
    // one at most).
    Buffer Reuse(size_t length);
    // A request of `length` bytes in `bytes` came whole: the loan of a lent
    // buffer ends, and a kept buffer of another length is freed.
    void Delivered(const uint8_t* bytes, size_t length);
    // The bytes of the buffer kept now (0 for none).
    size_t KeptBytes() const;

private:
    explicit RequestBufferPool(size_t largestKept)
        : largest(largestKept)
    {}
    void Keep(uint8_t* bytes, size_t size, bool mapped);

    const size_t largest;
    mutable Mutex mutex;
    Buffer kept GUARDED_BY(mutex);
    // The buffer lent to a request still arriving, if any.
    const uint8_t* lent GUARDED_BY(mutex) = nullptr;
};
