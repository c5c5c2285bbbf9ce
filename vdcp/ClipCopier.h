// ClipCopier: makes the sub-clips New Copy asks for, one after the other, on
// a worker thread of its own (never on a connection's thread). Each copy is
// written under a hidden temporary name in the storage folder and renamed
// into place, never over an existing file, only when complete: the folder
// watch then catalogues the new ID, and until then no clip of that name is
// there. A copy that fails leaves no file at either name.
//
// Owned by the server (one for every command port, so that a copy outlives
// the connection that asked for it); its destructor abandons the copy under
// way (whose partial file is removed) and those still queued, and joins the
// worker.
//
// Threads: Start and Pending from any command port's handler thread; the
// worker runs the copies. Lock: `lock` guards `jobs`, `pending` and
// `stopping`; it is never held during file work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class ClipCopier {
public:
    struct Job {
        std::string sourceId, newId;        // for log lines
        std::string sourcePath, targetPath; // the new clip's final path
        int64_t somFrames = 0, durFrames = 0;
    };

    ClipCopier() = default;
    ~ClipCopier();
    ClipCopier(const ClipCopier&) = delete;
    ClipCopier& operator=(const ClipCopier&) = delete;

    // Queues a copy; the worker starts on first use.
    void Start(const Job& job);
    // A copy to `newId` is queued or under way.
    bool Pending(const std::string& newId);
    // The hidden name a copy to `targetPath` is written under.
    static std::string TemporaryPath(const std::string& targetPath);

private:
    void Worker();
    void RunJob(const Job& job);
    // Renames `temp` to `target` unless something is there; false with errno.
    static bool MoveIntoPlace(const std::string& temp, const std::string& target);

    std::mutex lock;                 // guards jobs, pending, stopping
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::set<std::string> pending;   // new IDs queued or being written
    bool stopping = false;
    std::atomic<bool> abort{false};  // read by the copy under way
    std::thread worker;              // started by Start, joined by the destructor
};
