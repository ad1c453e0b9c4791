# The lock rules written with the attributes of platform/Mutex.h, compiled with
# the tree's own warning options: a program that keeps every rule compiles
# without a word, and each broken rule (a guarded field without its mutex, a
# write after the lock let go, a call that needs the mutex, a call that must
# not hold it, two mutexes against their order, a predicate that reads without
# saying it holds the mutex, a write or a ReadingUnder under the other mutex
# of a pair, or under none) draws the analysis' diagnostic.
cmake_minimum_required(VERSION 3.25)

set(failures "")
set(prelude [=[
#include "platform/Mutex.h"
struct Guarded {
    Mutex outer ACQUIRED_BEFORE(mutex);
    Mutex mutex;
    ConditionVariable changed;
    int value GUARDED_BY(mutex) = 0;
    Mutex& Lock() RETURN_CAPABILITY(mutex) { return mutex; }
    void Bump() REQUIRES(mutex) { ++value; }
    void Take() EXCLUDES(mutex) { ScopedLock lock(mutex); ++value; }
};
]=])

# expect(<case> <diagnostic or PASS> <body>): `body` is the code of a function
# given `Guarded& g`.
function(expect case wanted body)
  set(source "${QVX_WORK_DIR}/${case}.cpp")
  file(WRITE "${source}" "${prelude}void Case(Guarded& g)\n{\n${body}\n}\n")
  execute_process(
    COMMAND "${QVX_CXX}" -std=c++20 -fsyntax-only ${QVX_OPTIONS} "-I${QVX_SOURCE_DIR}" "${source}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(wanted STREQUAL "PASS")
    if(NOT result EQUAL 0 OR NOT output STREQUAL "")
      list(APPEND failures "${case}: expected to compile without a word, got (${result}):\n${output}")
    endif()
  elseif(NOT output MATCHES "${wanted}")
    list(APPEND failures "${case}: expected \"${wanted}\", got (${result}):\n${output}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${QVX_WORK_DIR}")
separate_arguments(QVX_OPTIONS UNIX_COMMAND "${QVX_OPTIONS}")

expect(kept PASS [=[
    {
        ScopedLock outer(g.outer);
        ScopedLock lock(g.mutex);
        g.Bump();
    }
    {
        UniqueLock lock(g.mutex);
        g.changed.Wait(lock, [&g]() REQUIRES(g.mutex) { return g.value > 0; });
        lock.Unlock();
        g.Take();
        lock.Lock();
        ++g.value;
    }
    {
        ScopedLock lock(g.Lock());
        ++g.value;
    }
    ScopedLock outer(g.outer);
    ReadingUnder(g.outer, g.mutex);
    const int seen = g.value;
    (void)seen;
]=])
expect(unlocked_read "reading variable 'value' requires holding mutex 'g.mutex'" [=[
    const int seen = g.value;
    (void)seen;
]=])
expect(write_after_unlock "writing variable 'value' requires holding mutex 'g.mutex' exclusively" [=[
    UniqueLock lock(g.mutex);
    lock.Unlock();
    ++g.value;
]=])
expect(call_without_lock "calling function 'Bump' requires holding mutex 'g.mutex' exclusively" [=[
    g.Bump();
]=])
expect(call_with_lock "cannot call function 'Take' while mutex 'g.mutex' is held" [=[
    ScopedLock lock(g.mutex);
    g.Take();
]=])
expect(against_order "mutex 'outer' must be acquired before 'mutex'" [=[
    ScopedLock lock(g.mutex);
    ScopedLock outer(g.outer);
]=])
expect(unsaid_predicate "reading variable 'value' requires holding mutex 'g.mutex'" [=[
    UniqueLock lock(g.mutex);
    g.changed.Wait(lock, [&g] { return g.value > 0; });
]=])

expect(write_under_other "writing variable 'value' requires holding mutex 'g.mutex' exclusively" [=[
    ScopedLock outer(g.outer);
    ReadingUnder(g.outer, g.mutex);
    ++g.value;
]=])
expect(reading_under_none "calling function 'ReadingUnder' requires holding mutex 'g.outer' exclusively" [=[
    ReadingUnder(g.outer, g.mutex);
]=])

if(failures)
  string(JOIN "\n" text ${failures})
  message(FATAL_ERROR "${text}")
endif()
