#include "shell/Log.h"

#include "shell/Utility.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

std::string logDirectory;
std::mutex logMtx;

namespace {

std::atomic<LogClock> logClock{nullptr};
std::atomic<unsigned char> logLevel{L_MSG};

// Severities in the order of the level filter: debug, info, warn, error.
int Rank(LogSeverity severity)
{
    switch (severity) {
    case L_DEBUG: return 0;
    case L_WARN: return 2;
    case L_ERROR: return 3;
    default: return 1;
    }
}

time_t LogNow()
{
    LogClock clock = logClock.load();
    return clock ? clock() : time(nullptr);
}

const char* Label(LogSeverity severity)
{
    switch (severity) {
    case L_WARN: return "WARN : ";
    case L_ERROR: return "ERROR: ";
    case L_DEBUG: return "DEBUG: ";
    default: return "INFO : ";
    }
}

std::string CurrentDir()
{
    char buf[4096];
    if (getcwd(buf, sizeof(buf))) return buf;
    return ".";
}

// The day's file in a Logs folder.
std::string DayFile(const std::string& logsDir, const struct tm& lt)
{
    char name[64];
    snprintf(name, sizeof(name), "/%i-%02i-%02i.log", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    return logsDir + name;
}

std::string FormatEntry(const struct tm& lt, LogSeverity severity, const char* msg)
{
    char stamp[64];
    int len = snprintf(stamp, sizeof(stamp), "%i-%02i-%02i %02i:%02i:%02i %s", lt.tm_year + 1900, lt.tm_mon + 1,
                       lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, Label(severity));
    std::string text;
    text.reserve(size_t(len) + strlen(msg));
    text.append(stamp, size_t(len));
    text.append(msg);
    return text;
}

// One entry as the caller made it: stamped and formatted at the call, its
// file chosen by the caller's time and log directory.
struct Entry {
    std::string text;
    std::string dir;     // <log directory>/Logs
    std::string file;    // the day's file in dir
    time_t when = 0;
    uint64_t droppedBefore = 0;   // entries dropped on a full queue just before this one

    size_t Bytes() const { return sizeof(Entry) + text.size() + dir.size() + file.size(); }
};

// The log's queue and its one writer thread.
//
// A full queue drops the new entry rather than the oldest: the first lines
// of a fault usually say what it was. The small queue is our own because the
// asynchronous logger Debian 12 ships (spdlog 1.10) either blocks the caller
// or overwrites the oldest entry when full, neither of which may happen here,
// and its time stamps and files are not the log's.
//
// Locks: queueMtx and ioMtx are never held together. queueMtx is held only to
// push, pop a whole batch or read the counters; ioMtx across the writes of one
// batch, by the writer, or of one entry by a caller once the writer is gone.
// Under ioMtx the writer may take logMtx for a copy of logDirectory (ioMtx ->
// logMtx); callers take logMtx and queueMtx one after the other, never nested.
class LogWriter {
public:
    static LogWriter& Get()
    {
        // Never freed: threads still running while the process ends, and
        // static destructors that run after ours, may still log.
        static LogWriter* writer = new LogWriter;
        return *writer;
    }

    int Push(Entry&& entry)
    {
        std::unique_lock<std::mutex> lk(queueMtx);
        if (state == Idle) StartLocked();
        if (state == Stopped) {
            lk.unlock();
            WriteLate(entry);
            return 1;
        }
        const size_t bytes = entry.Bytes();
        if (queue.size() >= kLogQueueEntries || queuedBytes + bytes > kLogQueueBytes) {
            ++dropped;
            return 0;
        }
        entry.droppedBefore = dropped;
        dropped = 0;
        queuedBytes += bytes;
        queue.push_back(std::move(entry));
        ++pushed;
        lk.unlock();
        wake.notify_one();
        return 1;
    }

    void Flush()
    {
        std::unique_lock<std::mutex> lk(queueMtx);
        if (state == Idle || state == Stopped || std::this_thread::get_id() == writer.get_id()) return;
        // A pending drop count is written as one more entry, by itself or
        // before the next entry pushed.
        const uint64_t target = pushed + (dropped > 0 ? 1 : 0);
        done.wait(lk, [&] { return written >= target || state == Stopped; });
    }

    void Stop()
    {
        std::unique_lock<std::mutex> lk(queueMtx);
        if (std::this_thread::get_id() == writer.get_id()) return;
        if (stopCalled) {
            // Another thread is stopping the writer: wait for it.
            done.wait(lk, [&] { return joined; });
            return;
        }
        stopCalled = true;
        if (state == Running) {
            state = Stopping;
            stopRequested.store(true);
            lk.unlock();
            wake.notify_all();
            writer.join();
            lk.lock();
        }
        state = Stopped;
        joined = true;
        done.notify_all();
    }

private:
    enum State { Idle, Running, Stopping, Stopped };

    LogWriter() = default;

    static void StopAtExit() { Get().Stop(); }

    void StartLocked()
    {
        try {
            writer = std::thread(&LogWriter::Run, this);
            state = Running;
            atexit(StopAtExit);
        } catch (const std::exception&) {
            // No thread to be had: every caller writes its own entry.
            state = Stopped;
        }
    }

    void Run()
    {
        NameThisThread("zz-log");
        std::unique_lock<std::mutex> lk(queueMtx);
        for (;;) {
            wake.wait(lk, [&] { return !queue.empty() || dropped > 0 || state == Stopping; });
            if (queue.empty() && dropped == 0) {
                // Stopping, and everything is written: callers from now on
                // write their own entries.
                state = Stopped;
                done.notify_all();
                return;
            }
            std::deque<Entry> batch;
            batch.swap(queue);
            queuedBytes = 0;
            uint64_t trailingDrops = 0;
            if (batch.empty()) {
                // Dropped with nothing logged since: the count gets a line
                // of its own now that there is room again.
                trailingDrops = dropped;
                dropped = 0;
                ++pushed;
            }
            const uint64_t units = batch.size() + (trailingDrops > 0 ? 1 : 0);
            lk.unlock();
            {
                std::lock_guard<std::mutex> io(ioMtx);
                WriteBatch(batch, trailingDrops);
            }
            batch.clear();   // freed before the lock is taken again
            lk.lock();
            written += units;
            done.notify_all();
        }
    }

    // Entries after the writer has gone: written by the caller.
    void WriteLate(const Entry& entry)
    {
        std::lock_guard<std::mutex> io(ioMtx);
        std::string err;
        if (entry.droppedBefore > 0) WriteDropNote(entry.droppedBefore, entry.when, entry.dir, err);
        WriteEntry(entry.text, entry.dir, entry.file, entry.when, err);
        WriteStderr(err);
    }

    // Every entry of the batch to its file first, then all of them to
    // standard error, so a stalled standard error holds the file back by one
    // batch at most. Under ioMtx.
    void WriteBatch(const std::deque<Entry>& batch, uint64_t trailingDrops)
    {
        std::string err;
        for (const Entry& e : batch) {
            if (e.droppedBefore > 0) WriteDropNote(e.droppedBefore, e.when, e.dir, err);
            WriteEntry(e.text, e.dir, e.file, e.when, err);
        }
        if (trailingDrops > 0) {
            std::string dir = lastDir;
            if (dir.empty()) {
                {
                    std::lock_guard<std::mutex> lk(logMtx);
                    dir = logDirectory;
                }
                if (dir.empty()) dir = CurrentDir();
                dir += "/Logs";
            }
            WriteDropNote(trailingDrops, LogNow(), dir, err);
        }
        WriteStderr(err);
    }

    void WriteDropNote(uint64_t count, time_t when, const std::string& dir, std::string& err)
    {
        struct tm lt;
        localtime_r(&when, &lt);
        char msg[64];
        snprintf(msg, sizeof(msg), "%llu log lines dropped\n", static_cast<unsigned long long>(count));
        WriteEntry(FormatEntry(lt, L_WARN, msg), dir, DayFile(dir, lt), when, err);
    }

    // One entry to its day's file; what goes to standard error (diagnostics,
    // then the entry) is appended to `err`. Under ioMtx.
    void WriteEntry(const std::string& text, const std::string& dir, const std::string& path, time_t when,
                    std::string& err)
    {
        lastDir = dir;
        if (fd >= 0 && path != fdPath) CloseFile();
        if (fd >= 0 && when != fdChecked) {
            fdChecked = when;
            if (!FileInPlace(path)) CloseFile();
        }
        int openErr = 0;
        if (fd < 0) {
            struct stat st;
            if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0775) != 0) {
                const int mkdirErr = errno;
                err += "Cannot create Logs Directory at \"" + dir + "\".\n";
                err += std::string("Error:  ") + strerror(mkdirErr) + "\n";
            }
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            openErr = errno;
            if (fd >= 0) {
                fdPath = path;
                fdChecked = when;
            }
        }
        if (fd >= 0) {
            WriteAll(fd, text.data(), text.size());
        } else {
            err += "Cannot create log file at " + path + ".\n";
            err += std::string("Error :  ") + strerror(openErr) + "\n";
        }
        err += text;
    }

    void CloseFile()
    {
        if (fd >= 0) close(fd);
        fd = -1;
        fdPath.clear();
    }

    // True while fd is still the file at `path` (not moved away or deleted
    // by logrotate or an operator).
    bool FileInPlace(const std::string& path) const
    {
        struct stat open, named;
        if (fstat(fd, &open) != 0 || open.st_nlink == 0) return false;
        if (stat(path.c_str(), &named) != 0) return false;
        return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    }

    static void WriteAll(int out, const char* text, size_t len)
    {
        while (len > 0) {
            ssize_t n = write(out, text, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text += n;
            len -= size_t(n);
        }
    }

    // Standard error may be a journal or a terminal that stalls. The writer
    // waits for it in short polls, writing no more than a pipe takes at once,
    // so that a stop is noticed; once stopping, a standard error that takes
    // nothing for kStderrGiveUpMs is given up on for good, so the process can
    // end. Under ioMtx.
    void WriteStderr(const std::string& text)
    {
        static constexpr int kPollMs = 100;
        static constexpr int kStderrGiveUpMs = 1000;
        const char* p = text.data();
        size_t left = text.size();
        int stalledMs = 0;
        while (left > 0 && !stderrGone) {
            struct pollfd pfd = {STDERR_FILENO, POLLOUT, 0};
            int r = poll(&pfd, 1, kPollMs);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (r == 0) {
                if (stopRequested.load()) {
                    stalledMs += kPollMs;
                    if (stalledMs >= kStderrGiveUpMs) stderrGone = true;
                }
                continue;
            }
            if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return;   // nobody to read this
            ssize_t n = write(STDERR_FILENO, p, left < PIPE_BUF ? left : PIPE_BUF);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            p += n;
            left -= size_t(n);
            stalledMs = 0;
        }
    }

    // Guards queue, queuedBytes, dropped, pushed, written, state, stopCalled,
    // joined and the writer's start.
    std::mutex queueMtx;
    std::condition_variable wake;   // the writer: entries, a drop count or a stop
    std::condition_variable done;   // Flush and Stop: entries written, writer joined
    std::deque<Entry> queue;
    size_t queuedBytes = 0;
    uint64_t dropped = 0;   // entries dropped since the last one queued
    uint64_t pushed = 0;    // entries queued, plus drop counts the writer took by themselves
    uint64_t written = 0;
    State state = Idle;
    bool stopCalled = false;
    bool joined = false;   // Stop has joined the writer (or there was none)
    std::thread writer;
    std::atomic<bool> stopRequested{false};

    // Guards the open day's file (fd, fdPath, fdChecked), lastDir and
    // stderrGone.
    std::mutex ioMtx;
    // The day's file, kept open between entries, opened again when the day or
    // the folder changes or when it has been moved away or deleted (looked
    // for at most once per second of the log clock).
    int fd = -1;
    std::string fdPath;
    time_t fdChecked = 0;
    std::string lastDir;       // the Logs folder of the last entry written
    bool stderrGone = false;   // standard error stalled while stopping: no more to it
};

}  // namespace

void SetLogClock(LogClock clock) { logClock.store(clock); }

void SetLogLevel(LogSeverity least) { logLevel.store(least, std::memory_order_relaxed); }

LogSeverity GetLogLevel() { return LogSeverity(logLevel.load(std::memory_order_relaxed)); }

bool LogWanted(LogSeverity severity) { return Rank(severity) >= Rank(GetLogLevel()); }

bool ParseLogLevel(const std::string& text, LogSeverity& least)
{
    static const struct {
        const char* name;
        LogSeverity level;
    } kLevels[] = {{"debug", L_DEBUG}, {"info", L_MSG}, {"warn", L_WARN}, {"error", L_ERROR}};
    for (const auto& l : kLevels) {
        if (strcasecmp(text.c_str(), l.name) == 0) {
            least = l.level;
            return true;
        }
    }
    return false;
}

int MsgToLog(LogSeverity severity, const char* msg, ...)
{
    if (!msg) return LogSrvMessage(nullptr, severity);
    if (!LogWanted(severity)) return 0;
    size_t size = strlen(msg) + 4096;
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) return 0;
    va_list args;
    va_start(args, msg);
    vsnprintf(buf, size, msg, args);   // truncates what does not fit
    va_end(args);
    int r = LogSrvMessage(buf, severity);
    free(buf);
    return r;
}

int LogSrvMessage(const char* msg, LogSeverity severity)
{
    if (!msg || !LogWanted(severity)) return 0;
    Entry entry;
    entry.when = LogNow();
    struct tm lt;
    localtime_r(&entry.when, &lt);
    {
        std::lock_guard<std::mutex> lk(logMtx);
        entry.dir = logDirectory;
    }
    if (entry.dir.empty()) entry.dir = CurrentDir();
    entry.dir += "/Logs";
    entry.file = DayFile(entry.dir, lt);
    entry.text = FormatEntry(lt, severity, msg);
    return LogWriter::Get().Push(std::move(entry));
}

void FlushLog() { LogWriter::Get().Flush(); }

void StopLog() { LogWriter::Get().Stop(); }
