#include "core/Logger.h"

#include "core/GlobalSettings.h"
#include "core/SaveFolders.h"
#include "core/Stopwatch.h"
#include "platform/AppSupport.h"

#include <ctime>
#include <optional>

namespace {

constexpr int32_t kIdleMs = 250;
constexpr int32_t kIdleSliceMs = 10;

const char* LevelName(int32_t level)
{
    switch (level) {
    case kLogError:
        return "error";
    case kLogWarning:
        return "warning";
    case kLogInfo:
        return "info";
    case kLogDebug:
        return "debug";
    default:
        return "unknown";
    }
}

constinit std::atomic<bool> processLogClosed{false};

// The flag goes up before the logger drains, so that a line logged by a static
// destructor after the log is gone is dropped instead of touching a dead object.
struct ProcessLog {
    Logger logger{kServiceFolderName, "log.txt"};
    ~ProcessLog() { processLogClosed = true; }
};

Logger* ProcessLogger()
{
    if (processLogClosed)
        return nullptr;
    static ProcessLog log;
    return &log.logger;
}

} // namespace

Logger::Logger(const std::string& folderName, const std::string& fileName, IdleWait idle)
    : idleWait(std::move(idle))
{
    const std::string appSupport = AppSupport::Folder();
    const std::string folder = appSupport.empty() ? "" : appSupport + "/" + folderName;
    if (AppSupport::MakeFolders(folder))
        open(folder + "/" + fileName, std::ios::out | std::ios::app);
    else
        setstate(std::ios::failbit);
    running = true;
    writer = std::thread(&Logger::Run, this);
}

Logger::~Logger()
{
    running = false;
    if (writer.joinable())
        writer.join();
    WriteQueued();
    flush();
    close();
}

void Logger::Open()
{
    ProcessLogger();
}

void Logger::Log(const std::string& text, int32_t level)
{
    if (Logger* logger = ProcessLogger())
        logger->Post(text, level);
}

void Logger::Flush()
{
    if (Logger* logger = ProcessLogger())
        logger->WriteQueued();
}

void Logger::Post(const std::string& text, int32_t level)
{
    std::scoped_lock lock(queueMutex);
    queue.push_back(LogEntry{text, level});
}

void Logger::WriteQueued()
{
    // The writer's mutex first: a line it has in hand is written before this returns.
    std::scoped_lock writing(writeMutex);
    // Only what is queued now: a thread that keeps logging must not keep a
    // caller that is about to end the process here for ever.
    size_t queued = 0;
    {
        std::scoped_lock lock(queueMutex);
        queued = queue.size();
    }
    for (; queued > 0; --queued) {
        const std::optional<LogEntry> entry = TakeOldest();
        if (!entry)
            break;
        Write(*entry);
    }
}

void Logger::Run()
{
    while (running) {
        if (!WriteNext())
            WaitWhileIdle();
    }
}

bool Logger::WriteNext()
{
    std::scoped_lock writing(writeMutex);
    const std::optional<LogEntry> entry = TakeOldest();
    if (!entry)
        return false;
    Write(*entry);
    return true;
}

std::optional<Logger::LogEntry> Logger::TakeOldest()
{
    std::scoped_lock lock(queueMutex);
    if (queue.empty())
        return std::nullopt;
    std::optional<LogEntry> entry(std::move(queue.front()));
    queue.pop_front();
    return entry;
}

void Logger::Write(const LogEntry& entry)
{
    // The level is read for every line, so a changed setting also applies to
    // lines queued before the change; level 0 means no line at all.
    const int32_t logLevel = GlobalSettings::GetLogLevel();
    if (logLevel <= 0 || logLevel < entry.level)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32] = {};
    if (gmtime_r(&now, &utc) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    *this << stamp << " (" << LevelName(entry.level) << ") " << entry.text << '\n';
    flush();
}

void Logger::WaitWhileIdle() const
{
    if (idleWait) {
        idleWait(running);
        return;
    }
    for (int32_t waited = 0; waited < kIdleMs && running; waited += kIdleSliceMs)
        SleepMs(kIdleSliceMs);
}
