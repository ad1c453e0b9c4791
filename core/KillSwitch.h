// The watchdog that keeps the service from outliving the settings application:
// once armed, it asks for a shutdown when the application's helper processes
// have gone, and kills the process when it still runs 30 s after they were last
// seen. Owned by main for the whole life of the process.
#pragma once

#include "core/Stopwatch.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class KillSwitch {
public:
    // What the watchdog does to the world; tests replace them.
    struct Hooks {
        // Names of the running processes (default: this user's processes).
        std::function<std::vector<std::string>()> listProcesses{};
        // Asks the service to shut down; false when there is nobody to ask.
        std::function<bool()> requestShutdown{};
        // Ends the process at once (default: SIGKILL of the own process).
        std::function<void()> kill{};
        std::function<Stopwatch::Clock::time_point()> now{};
        std::function<void(int32_t ms)> sleep{};
    };

    static constexpr const char* kHelperPrefix = "Tavimo Velor Helper ";
    static constexpr int32_t kKillAfterMs = 30000;

    explicit KillSwitch(std::function<bool()> requestShutdown);
    explicit KillSwitch(Hooks hooks);
    KillSwitch(const KillSwitch&) = delete;
    KillSwitch& operator=(const KillSwitch&) = delete;
    ~KillSwitch();

    void SetArmed(bool armed);
    // Writes the queued log lines, then sends SIGKILL to the own process.
    void KillService();

private:
    void Run();
    bool HelpersRunning() const;
    void Sleep(int32_t ms) const;

    Hooks hooks;
    std::atomic<bool> running{true};
    std::atomic<bool> armed{false};
    bool helpersSeen = false;
    std::thread thread;
};
