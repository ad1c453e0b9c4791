// The service's text log "log.txt": every thread queues lines with Logger::Log
// and one writer thread formats and appends them, so no caller waits for the
// disk. One process-wide instance, built on first use and drained at exit.
#pragma once

#include "platform/Mutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

constexpr int32_t kLogError = 1, kLogWarning = 2, kLogInfo = 3, kLogDebug = 4;

class Logger : public std::ofstream {
public:
    // What the writer does when the queue is empty: wait a while, returning soon
    // once `running` goes false. By default 250 ms.
    using IdleWait = std::function<void(const std::atomic<bool>& running)>;

    // A longer message is cut to this many bytes (at a character boundary).
    static constexpr size_t kMaxMessageBytes = 64 * 1024;

    // Opens "<Application Support>/<folderName>/<fileName>" for appending (the
    // folder made when missing; on failure every line is dropped) and starts
    // the writer. The file is closed on exec, so no program we start inherits it.
    Logger(const std::string& folderName, const std::string& fileName, IdleWait idleWait = {});
    // Stops the writer, then writes every line still queued.
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Builds the process-wide log ("QVXService", "log.txt") now, so that the
    // file exists before anything is logged; `main` calls it first.
    static void Open();
    // Queues a line on the process-wide log; from any thread, never blocks on
    // the file, never fails. Lines logged after the log closed at exit are dropped.
    // A line must pass the log level when it is logged (else it is dropped before
    // anything is copied) and again when it is written; control characters in
    // the text are written escaped, so a message can never forge a line.
    static void Log(const std::string& text, int32_t level);
    // Writes every line queued on the process-wide log now, on the caller's
    // thread, in order with the writer (for a caller about to kill its process),
    // and tries again the lines an earlier failed write held back.
    static void Flush();

    // The same two on this instance.
    void Post(const std::string& text, int32_t level) EXCLUDES(queueMutex);
    void WriteQueued() EXCLUDES(writeMutex);

private:
    struct LogEntry {
        std::string text;
        int32_t level;
    };

    void OpenForAppending(const std::string& path);
    void Run();
    bool WriteNext() EXCLUDES(writeMutex);
    std::optional<LogEntry> TakeOldest() REQUIRES(writeMutex) EXCLUDES(queueMutex);
    void Write(const LogEntry& entry) REQUIRES(writeMutex);
    void FlushFile() REQUIRES(writeMutex);
    void WaitWhileIdle() const;

    // The stream's buffer on a descriptor of our own, which unlike the
    // stream's own can be opened close-on-exec; lines go to its descriptor.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> file;
    // Bytes a failed write held back, oldest first.
    std::string held GUARDED_BY(writeMutex);
    static constexpr size_t kMaxHeldBytes = 256 * 1024;
    std::thread writer;
    std::atomic<bool> running{false};
    std::deque<LogEntry> queue GUARDED_BY(queueMutex);
    Mutex queueMutex;
    // Held from taking an entry out until it is written, so that Flush and the
    // writer never reorder or interleave lines.
    Mutex writeMutex ACQUIRED_BEFORE(queueMutex);
    IdleWait idleWait;
};
