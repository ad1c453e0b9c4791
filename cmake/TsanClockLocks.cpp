// Linked into every program of the ThreadSanitizer tree only. gcc 12's
// ThreadSanitizer does not intercept the clock-taking lock functions that
// libstdc++ uses for std::timed_mutex and std::shared_timed_mutex with a
// steady clock, so it misses those locks and reports their unlocks and the
// data they guard as errors. These versions go through the timed functions
// it does intercept, with the deadline moved to the real-time clock.
#include <pthread.h>
#include <time.h>

namespace {

timespec OnRealtimeClock(clockid_t clock, const timespec* deadline)
{
    timespec now{};
    timespec real{};
    clock_gettime(clock, &now);
    clock_gettime(CLOCK_REALTIME, &real);
    long long ns = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (ns < 0)
        ns = 0;
    ns += real.tv_nsec;
    return timespec{real.tv_sec + time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
}

} // namespace

extern "C" {

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) noexcept
{
    const timespec real = OnRealtimeClock(clock, deadline);
    return pthread_mutex_timedlock(mutex, &real);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock, const timespec* deadline) noexcept
{
    const timespec real = OnRealtimeClock(clock, deadline);
    return pthread_rwlock_timedrdlock(lock, &real);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock, const timespec* deadline) noexcept
{
    const timespec real = OnRealtimeClock(clock, deadline);
    return pthread_rwlock_timedwrlock(lock, &real);
}

} // extern "C"
