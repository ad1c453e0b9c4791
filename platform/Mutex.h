// The service's mutex, with Clang's thread-safety attributes on it and on the
// scopes that hold it, so that the analysis can check what each mutex guards
// and in which order mutexes are taken (platform/ThreadSafety.h). A Mutex is
// locked only through a ScopedLock or a UniqueLock; a ConditionVariable waits
// with a UniqueLock. Owned by whatever it guards.
#pragma once

#include "platform/ThreadSafety.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

class CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

private:
    friend class ScopedLock;
    friend class UniqueLock;

    std::mutex mutex;
};

// Holds the mutex from construction to destruction, as std::scoped_lock does.
class SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) ACQUIRE(mutex)
        : held(mutex.mutex)
    {
        held.lock();
    }
    ~ScopedLock() RELEASE() { held.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    std::mutex& held;
};

// Holds the mutex from construction, as std::unique_lock does: it may let go
// of it and take it again, and a ConditionVariable waits with it. Released at
// destruction when still held.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex)
        : lock(mutex.mutex)
    {}
    ~UniqueLock() RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void Lock() ACQUIRE() { lock.lock(); }
    void Unlock() RELEASE() { lock.unlock(); }

private:
    friend class ConditionVariable;

    std::unique_lock<std::mutex> lock;
};

// Data that changes only while two mutexes are both held stands still while
// either is held: its GUARDED_BY names one of them, and a reader that holds
// only the other calls ReadingUnder(held, named), after which the analysis
// counts `named` as held for reading, so that a write there still fails the
// build. It locks nothing; that both mutexes are held for every change is the
// word of the declaration that names the pair.
inline void ReadingUnder(const Mutex& held, const Mutex& named) REQUIRES(held) ASSERT_SHARED_CAPABILITY(named)
{
    (void)held;
    (void)named;
}

// std::condition_variable on a UniqueLock. A predicate that reads what the
// mutex guards says so: [&]() REQUIRES(mutex) { ... }.
class ConditionVariable {
public:
    void NotifyOne() noexcept { condition.notify_one(); }
    void NotifyAll() noexcept { condition.notify_all(); }

    void Wait(UniqueLock& lock) { condition.wait(lock.lock); }
    template <typename Predicate> void Wait(UniqueLock& lock, Predicate done)
    {
        condition.wait(lock.lock, std::move(done));
    }
    template <typename Rep, typename Period>
    std::cv_status WaitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& time)
    {
        return condition.wait_for(lock.lock, time);
    }
    // False when `time` passed with `done` still false.
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& time, Predicate done)
    {
        return condition.wait_for(lock.lock, time, std::move(done));
    }
    // False when `deadline` passed with `done` still false.
    template <typename Clock, typename Duration, typename Predicate>
    bool WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done)
    {
        return condition.wait_until(lock.lock, deadline, std::move(done));
    }

private:
    std::condition_variable condition;
};
