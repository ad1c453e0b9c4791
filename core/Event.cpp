/*
 * Sends a command to a named port for the event subclasses, with optional retries, and supplies
 * the default of keeping both events when two meet.
 */
#include "core/Event.h"

#include "core/GlobalSettings.h"
#include "core/MessagePort.h"
#include "core/PortClient.h"
#include "core/Stopwatch.h"
#include "platform/Mutex.h"

namespace {

Mutex sleepMutex;
Event::Sleep retrySleep GUARDED_BY(sleepMutex) = SleepMs;

void SleepAfterFailedTry()
{
    Event::Sleep sleep;
    {
        ScopedLock lock(sleepMutex);
        // Copied under the lock but called outside it, so SetRetrySleep never waits for a sleep to
        // end.
        sleep = retrySleep;
    }
    sleep(Event::kRetrySleepMs);
}

} // namespace

Event::Merge Event::MergeWith(Event&) const
{
    return Merge::KeepBoth;
}

void Event::SetRetrySleep(Sleep sleep)
{
    ScopedLock lock(sleepMutex);
    retrySleep = sleep ? std::move(sleep) : Sleep(SleepMs);
}

bool Event::SendCommand(const qvxapi::APICommand& command, const std::string& portName, bool retry)
{
    if (GlobalSettings::IsHeadlessMode())
        return false;
    MessagePort port;
    SetRemotePortName(&port, portName);
    qvxapi::APIResponse response;
    // With `retry`, 20 failed tries sleep 5000 ms in total on the calling thread.
    const int32_t tries = retry ? kRetryTries : 1;
    for (int32_t i = 0; i < tries; ++i) {
        if (SendAPICommand(&port, &command, &response))
            return true;
        SleepAfterFailedTry();
    }
    return false;
}
