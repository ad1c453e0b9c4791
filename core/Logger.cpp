#include "core/Logger.h"

#include "core/GlobalSettings.h"
#include "core/SaveFolders.h"
#include "core/Stopwatch.h"
#include "core/Utf8.h"
#include "platform/AppSupport.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kIdleMs = 250;
constexpr mode_t kLogFileMode = 0600;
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

// Level 0 means no line at all; otherwise every line up to the level.
bool PassesLogLevel(int32_t level)
{
    const int32_t logLevel = GlobalSettings::GetLogLevel();
    return logLevel > 0 && level <= logLevel;
}

// Control characters (line breaks above all) written as escapes, so that one
// entry is always one line of the file and nothing reaches a terminal raw.
void AppendEscaped(std::string& line, const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            line += c;
            continue;
        }
        switch (c) {
        case '\n':
            line += "\\n";
            break;
        case '\r':
            line += "\\r";
            break;
        case '\t':
            line += "\\t";
            break;
        default: {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            line += escape;
        }
        }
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
        OpenForAppending(folder + "/" + fileName);
    if (!file)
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
    std::ios::rdbuf(nullptr);
    file.reset();
}

void Logger::OpenForAppending(const std::string& path)
{
    // Not waiting in the open: a FIFO in the log's place would hold the start
    // until some process read it. The lines are then written blocking again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, kLogFileMode);
    if (fd < 0)
        return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Set explicitly, whatever the umask, also on a log an earlier run left
    // wider: its lines name scenes, streams and hosts.
    ::fchmod(fd, kLogFileMode);
    file = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);
    std::ios::rdbuf(file.get());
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
    if (!PassesLogLevel(level))
        return;
    LogEntry entry{std::string(Utf8Prefix(text, kMaxMessageBytes)), level};
    ScopedLock lock(queueMutex);
    queue.push_back(std::move(entry));
}

void Logger::WriteQueued()
{
    // The writer's mutex first: a line it has in hand is written before this returns.
    ScopedLock writing(writeMutex);
    // Only what is queued now: a thread that keeps logging must not keep a
    // caller that is about to end the process here for ever.
    size_t queued = 0;
    {
        ScopedLock lock(queueMutex);
        queued = queue.size();
    }
    for (; queued > 0; --queued) {
        const std::optional<LogEntry> entry = TakeOldest();
        if (!entry)
            break;
        Write(*entry);
    }
    // Also when nothing was queued: lines held back by a failed write go now.
    FlushFile();
}

void Logger::Run()
{
    while (running) {
        // The log cannot log its own failure: it goes to stderr, and the line is lost.
        try {
            if (!WriteNext())
                WaitWhileIdle();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Logger::Run: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "Logger::Run: unknown error\n");
        }
    }
}

bool Logger::WriteNext()
{
    ScopedLock writing(writeMutex);
    const std::optional<LogEntry> entry = TakeOldest();
    if (!entry)
        return false;
    Write(*entry);
    return true;
}

std::optional<Logger::LogEntry> Logger::TakeOldest()
{
    ScopedLock lock(queueMutex);
    if (queue.empty())
        return std::nullopt;
    std::optional<LogEntry> entry(std::move(queue.front()));
    queue.pop_front();
    return entry;
}

void Logger::Write(const LogEntry& entry)
{
    // The level is read again for every line, so a lowered setting also applies
    // to lines queued before the change.
    if (!PassesLogLevel(entry.level))
        return;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32] = {};
    if (gmtime_r(&now, &utc) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    std::string line = std::string(stamp) + " (" + LevelName(entry.level) + ") ";
    line.reserve(line.size() + entry.text.size() + 1);
    AppendEscaped(line, entry.text);
    line += '\n';
    if (!file)
        return;
    // While writes fail, lines wait up to the bound; a line that does not fit
    // is dropped whole, never cut.
    if (held.empty() || held.size() + line.size() <= kMaxHeldBytes)
        held += line;
    FlushFile();
}

void Logger::FlushFile()
{
    // Written with the descriptor itself: a write that fails part way (a full
    // disk, the file-size limit) leaves exactly the bytes that did not go, so
    // that once writes succeed again no line is lost, cut or written twice.
    size_t written = 0;
    while (file && written < held.size()) {
        const ssize_t wrote = ::write(file->fd(), held.data() + written, held.size() - written);
        if (wrote > 0)
            written += static_cast<size_t>(wrote);
        else if (wrote < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    held.erase(0, written);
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
