/*
 * Turns a throwing step into a logged line and a false result its caller can act on.
 */
#include "core/LoggedCall.h"

#include "core/Logger.h"

#include <exception>
#include <string>

bool CallLogged(const char* where, const std::function<void()>& step)
{
    try {
        step();
        return true;
    } catch (const std::exception& error) {
        Logger::Log(std::string(where) + ": " + error.what(), kLogError);
    } catch (...) {
        Logger::Log(std::string(where) + ": unknown error", kLogError);
    }
    // Reached only after a catch; whatever the step changed before throwing stays changed.
    return false;
}
