// The process-wide log: one file per local day under <logDirectory>/Logs,
// every entry echoed to standard error. Any thread may log, and logging never
// waits on a disk, a terminal or a journal: the caller stamps and formats the
// entry and hands it to a bounded queue; one writer thread (owned by the log,
// started by the first entry) writes the file and standard error. When the
// queue is full the entry is dropped and counted, and the writer puts a
// "N log lines dropped" WARN entry where the gap is once room returns.
// Entries less severe than the log level (INFO unless set) are not written.
//
// Locks: logMtx and the queue's own lock are leaves. A caller holding any
// other lock may log; it takes logMtx just to copy logDirectory, then the
// queue lock just to push, never both at once and never across I/O.
#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

typedef enum tag_LogSeverity : unsigned char {
    L_MSG = 0,
    L_WARN = 1,
    L_ERROR = 2,
    L_DEBUG = 4,
} LogSeverity;

// The least severe entries written: L_DEBUG writes everything, L_MSG (the
// default) leaves out L_DEBUG, L_WARN keeps warnings and errors, L_ERROR
// errors alone. A severity other than the four ranks as L_MSG. Entries left
// out cost their caller no formatting and no queue space. Any thread.
void SetLogLevel(LogSeverity least);
LogSeverity GetLogLevel();
// True when an entry of `severity` is written at the current level.
bool LogWanted(LogSeverity severity);
// The level a setting names: "debug", "info", "warn" or "error", in any
// letter case. False, with `least` untouched, for anything else.
bool ParseLogLevel(const std::string& text, LogSeverity& least);

// Base directory of the log; empty means the current working directory at
// the time of the call. Read by every caller at the call.
extern std::string logDirectory;
// Guards logDirectory: held only to copy or assign it.
extern std::mutex logMtx;

// What the queue holds before entries are dropped: whichever bound is met
// first. A few seconds of the busiest logging the server does, and a size
// that costs nothing to keep.
constexpr size_t kLogQueueEntries = 4096;
constexpr size_t kLogQueueBytes = 4u << 20;

// Formats printf-style and queues one entry. Returns LogSrvMessage's result.
// A text longer than the format plus 4095 characters is truncated.
int MsgToLog(LogSeverity severity, const char* msg, ...) __attribute__((format(printf, 2, 3)));

// The same with the format taken from a string.
template <typename... Args>
int MsgToLog(LogSeverity severity, std::string& msg, Args... args)
{
    return MsgToLog(severity, msg.c_str(), args...);
}

// Queues one finished entry, stamped with the log clock now: 0 for a null
// message, an entry below the log level or one dropped on a full queue,
// otherwise 1 (also when the file cannot be opened later; the entry still
// reaches standard error).
int LogSrvMessage(const char* msg, LogSeverity severity);

// Waits until every entry queued before the call is written to the file and
// to standard error. Safe from any thread but the writer's; for tests and
// for orderly points such as the end of a benchmark.
void FlushLog();

// Writes everything queued and joins the writer. Called by main at an
// orderly exit, and by the log itself at exit() for a process that ends any
// other way. Entries logged afterwards (by static destructors, or threads
// still running while the process ends) are written by their caller.
// A standard error that takes nothing for a second is given up on at this
// point, so that the file is finished and the process ends.
void StopLog();

// The clock the log stamps entries with (local time is taken from it).
// Tests replace it; null restores time().
using LogClock = time_t (*)();
void SetLogClock(LogClock clock);
