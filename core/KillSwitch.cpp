#include "core/KillSwitch.h"

#include "core/LoggedCall.h"
#include "core/Logger.h"
#include "platform/ProcessList.h"

#include <algorithm>
#include <csignal>
#include <unistd.h>

namespace {

void KillOwnProcess()
{
    // Lines still queued would die with the process.
    Logger::Flush();
    ::kill(getpid(), SIGKILL);
}

KillSwitch::Hooks WithDefaults(KillSwitch::Hooks hooks)
{
    if (!hooks.listProcesses)
        hooks.listProcesses = ListOwnProcessNames;
    if (!hooks.requestShutdown)
        hooks.requestShutdown = [] { return false; };
    if (!hooks.kill)
        hooks.kill = KillOwnProcess;
    if (!hooks.now)
        hooks.now = [] { return Stopwatch::Clock::now(); };
    if (!hooks.sleep)
        hooks.sleep = SleepMs;
    return hooks;
}

} // namespace

KillSwitch::KillSwitch(std::function<bool()> requestShutdown)
    : KillSwitch(Hooks{.requestShutdown = std::move(requestShutdown)})
{}

KillSwitch::KillSwitch(Hooks hooks_)
    : hooks(WithDefaults(std::move(hooks_)))
{
    thread = std::thread([this] { Run(); });
    Logger::Log("KillSwitch: kill switch instantiated", kLogInfo);
}

KillSwitch::~KillSwitch()
{
    if (!running.exchange(false))
        return;
    thread.join();
    Logger::Log("KillSwitch: kill switch destroyed", kLogInfo);
}

void KillSwitch::SetArmed(bool value)
{
    armed = value;
}

void KillSwitch::KillService()
{
    hooks.kill();
}

bool KillSwitch::HelpersRunning() const
{
    const std::string prefix = kHelperPrefix;
    const std::vector<std::string> names = hooks.listProcesses();
    return std::any_of(
        names.begin(), names.end(), [&](const std::string& name) { return name.starts_with(prefix); });
}

// Sleeps in short steps so that the destructor does not wait out a whole second.
void KillSwitch::Sleep(int32_t ms) const
{
    constexpr int32_t kStepMs = 100;
    for (int32_t left = ms; left > 0 && running; left -= kStepMs)
        hooks.sleep(std::min(left, kStepMs));
}

void KillSwitch::Run()
{
    auto lastSign = hooks.now();
    bool requested = false;
    while (running) {
        const bool looked = CallLogged("KillSwitch::Run", [&] {
            if (!armed) {
                lastSign = hooks.now();
            } else if (HelpersRunning()) {
                helpersSeen = true;
                lastSign = hooks.now();
            } else if (!helpersSeen) {
                // The settings application has not started its helpers yet.
                lastSign = hooks.now();
            } else if (!requested) {
                requested = hooks.requestShutdown();
            }
        });
        // A pass that could not look counts as a sign of life: never kill on what we do not know.
        if (!looked)
            lastSign = hooks.now();

        if (hooks.now() - lastSign >= std::chrono::milliseconds(kKillAfterMs)) {
            Logger::Log("KillSwitch: service shutdown taking too long; killing the service..", kLogInfo);
            KillService();
        }
        Sleep(requested ? 100 : 1000);
    }
}
