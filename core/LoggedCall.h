// One step of a thread's loop, run so that what it throws is logged instead of
// ending the whole service through std::terminate.
#pragma once

#include <functional>

// Runs `step`; if it throws, logs "<where>: <what>" (or "<where>: unknown
// error") at error level and returns false.
bool CallLogged(const char* where, const std::function<void()>& step);
