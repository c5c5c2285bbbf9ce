#include "shell/Log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string logDirectory;
std::mutex logMtx;

namespace {
std::atomic<LogClock> logClock{nullptr};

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
}  // namespace

void SetLogClock(LogClock clock) { logClock.store(clock); }

int MsgToLog(LogSeverity severity, const char* msg, ...)
{
    if (!msg) return LogSrvMessage(nullptr, severity);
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

namespace {

// The day's file, kept open between entries (guarded by logMtx): an entry
// costs one write, not an open, a stat and a mkdir. It is opened again when
// the day or the log folder changes, and when the file has been moved away or
// deleted, which is looked for at most once per second of the log clock.
int logFd = -1;
std::string logFdPath;      // the path logFd was opened at
time_t logFdChecked = 0;    // log-clock second of the last moved-away check

void CloseLogFile()
{
    if (logFd >= 0) close(logFd);
    logFd = -1;
    logFdPath.clear();
}

// True while logFd is still the file at `path`.
bool LogFileInPlace(const std::string& path)
{
    struct stat open, named;
    if (fstat(logFd, &open) != 0 || open.st_nlink == 0) return false;
    if (stat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void WriteAll(int fd, const char* text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= size_t(n);
    }
}

}  // namespace

int LogSrvMessage(const char* msg, LogSeverity severity)
{
    if (!msg) return 0;
    std::lock_guard<std::mutex> lk(logMtx);

    LogClock clock = logClock.load();
    time_t now = clock ? clock() : time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);

    std::string dir = (logDirectory.empty() ? CurrentDir() : logDirectory) + "/Logs";
    char name[64];
    snprintf(name, sizeof(name), "/%i-%02i-%02i.log", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    std::string path = dir + name;

    if (logFd >= 0 && path != logFdPath) CloseLogFile();
    if (logFd >= 0 && now != logFdChecked) {
        logFdChecked = now;
        if (!LogFileInPlace(path)) CloseLogFile();
    }
    int openErr = 0;
    if (logFd < 0) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) {
            if (mkdir(dir.c_str(), 0775) != 0) {
                int err = errno;
                fprintf(stderr, "Cannot create Logs Directory at \"%s\".\n", dir.c_str());
                fprintf(stderr, "Error:  %s\n", strerror(err));
            }
        }
        logFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        openErr = errno;
        if (logFd >= 0) {
            logFdPath = path;
            logFdChecked = now;
        }
    }

    size_t size = strlen(msg) + 100;
    char* entry = static_cast<char*>(malloc(size));
    if (!entry) return 1;
    int len = snprintf(entry, size, "%i-%02i-%02i %02i:%02i:%02i %s%s", lt.tm_year + 1900, lt.tm_mon + 1,
                       lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, Label(severity), msg);
    if (len < 0) len = 0;
    if (size_t(len) >= size) len = int(size - 1);
    if (logFd >= 0) {
        WriteAll(logFd, entry, size_t(len));
    } else {
        fprintf(stderr, "Cannot create log file at %s.\n", path.c_str());
        fprintf(stderr, "Error :  %s\n", strerror(openErr));
    }
    fputs(entry, stderr);
    free(entry);
    return 1;
}
