/*
 * Gives the proxy tests a controlled environment and ways to observe the outcome. Setup goes
 * through process-wide environment variables and log settings, so it must precede whatever reads
 * them. Tests then query a helper's journal through its control port, read the log back from disk,
 * and check for leftover children.
 */
#include "tests/proxy/ProxyTestSupport.h"

#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"
#include "tools/proxy-helper/ProxyHelperClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>

namespace proxytest {

void UseBuiltHelper()
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    // The helper's defaults: its camera is paired.
    qvxtest::UseProxyScenario("");
    GlobalSettings::SetLogLevel(4, false);
}

std::string HelperPathUnder(const std::string& root)
{
    setenv("QVX_SYSTEM_ROOT", root.c_str(), 1);
    std::string path = Proxy::HelperPath();
    // Restores the build's root rather than the previous value, so later lookups do not depend on
    // `root`.
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    return path;
}

Proxy::Timing ShortTiming()
{
    Proxy::Timing timing;
    timing.pidTimeout = std::chrono::milliseconds(2000);
    timing.shutdownTimeout = std::chrono::milliseconds(500);
    timing.forwardDeadline = std::chrono::milliseconds(1000);
    timing.retryPause = std::chrono::milliseconds(10);
    // Waited in full only for a helper that does not end: one that does may
    // take long to do so on a loaded machine under a sanitizer.
    timing.exitWait = std::chrono::milliseconds(3000);
    return timing;
}

proxyhelper::ControlReply Control(const std::string& request)
{
    proxyhelper::ControlReply reply;
    // A failed request is reported through the reply itself, so callers check only `ok`.
    if (!proxyhelper::ProxyHelperClient::RequestText(1, request, &reply))
        reply.set_ok(false);
    return reply;
}

std::vector<proxyhelper::JournalEntry> Journaled(const proxyhelper::ControlReply& reply, int type)
{
    std::vector<proxyhelper::JournalEntry> entries;
    for (const proxyhelper::JournalEntry& entry : reply.journal()) {
        if (int(entry.command_type()) == type)
            entries.push_back(entry);
    }
    return entries;
}

std::vector<std::string> LogTexts()
{
    // Pending lines must reach the file before it is read back.
    Logger::Flush();
    std::vector<std::string> texts;
    for (const std::string& line : qvxtest::ReadLines(qvxtest::DataHome() + "/QVXService/log.txt")) {
        // Lines that do not parse are dropped.
        if (const auto parsed = qvxtest::ParseLogLine(line))
            texts.push_back(parsed->text);
    }
    return texts;
}

bool Logged(const std::string& text)
{
    const std::vector<std::string> texts = LogTexts();
    // Matches a whole text, not a part of one.
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool NoChildLeft()
{
    // With a child still running waitpid returns 0; a zombie gives its pid and is reaped, so a
    // second call may return true.
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    // The cast truncates: 1.9 ms counts as 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace proxytest
