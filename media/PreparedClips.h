// PreparedClips: clip files opened ahead of their cue. An automation that
// knows its next clips asks for them to be prepared; a worker thread of the
// cache opens each file, reads its header, index and stream facts as a cue
// would, and warms the first stretch of its essence into the page cache.
// A later cue of the same file takes the open file from here instead of
// opening it again, so the cue's time goes to seeking and decoding only.
//
// A prepared file is handed out exactly as a fresh open would leave it (no
// packet of it has been taken), so the cue's own marks decide every frame
// that goes to air. It is handed out once: the cue owns it from then on.
// An entry whose file is no longer the one that was opened (replaced,
// rewritten, renamed away or deleted) is never handed out and is dropped.
//
// Bounds: a number of entries, an estimate of the memory they hold (the
// bytes each open read, which bounds what the file's context buffers), and
// an age; the least recently prepared entry goes first.
//
// Threads: every public method is safe from any thread and never waits on a
// file; the worker thread is started by the constructor and joined by the
// destructor. One cache serves the process (Install): its owner installs it
// before anything cues and removes it after the last playhead has gone.
// Lock order: mtx is a leaf.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct ClipOpen;

class PreparedClips {
public:
    struct Limits {
        size_t maxEntries = 16;                 // clips an automation lines up ahead of air
        int64_t maxBytes = 256 << 20;           // what the open contexts may hold together
        std::chrono::milliseconds maxAge{10 * 60 * 1000};   // a prepare never cued is let go
        int64_t warmBytes = 16 << 20;           // essence read into the page cache: a GOP of HD and more
        size_t maxQueued = 64;                  // prepares waiting for the worker
    };

    struct Stats {
        size_t entries = 0;
        int64_t bytes = 0;
        uint64_t opened = 0;    // prepares that opened their file
        uint64_t failed = 0;    // prepares whose file did not open
        uint64_t taken = 0;     // prepared files handed to a cue
        uint64_t dropped = 0;   // entries let go: bounds, age, or their file changed
    };

    PreparedClips();
    explicit PreparedClips(const Limits& limits);
    ~PreparedClips();
    PreparedClips(const PreparedClips&) = delete;
    PreparedClips& operator=(const PreparedClips&) = delete;

    // The process's cache, or null. Install(nullptr) removes it.
    static void Install(PreparedClips* cache);
    static PreparedClips* Installed();

    // Queues the preparation of `path`. False when the queue is full. A
    // file prepared already and unchanged is only marked as recently used.
    bool Prepare(const std::string& path);
    // The prepared open of `path` (its `ic` set), taken out of the cache,
    // when its file is still the one that was opened; null otherwise (none
    // prepared, still being prepared, or the file changed).
    std::shared_ptr<ClipOpen> Take(const std::string& path);
    // Lets go of whatever is prepared of `path`.
    void Forget(const std::string& path);
    Stats Snapshot();
    // For tests and benchmarks: waits until nothing is queued or being
    // prepared; false when `limit` passed first.
    bool WaitIdle(std::chrono::milliseconds limit);

private:
    using Clock = std::chrono::steady_clock;

    // Which file a path named when it was opened.
    struct FileId {
        uint64_t dev = 0, ino = 0;
        int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
        bool operator==(const FileId& o) const
        {
            return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
        }
    };
    struct Entry {
        std::string path;
        FileId file;
        std::shared_ptr<ClipOpen> open;
        int64_t bytes = 0;
        Clock::time_point used;
    };

    static bool Identify(const std::string& path, FileId& id);
    void Run();
    void PrepareOne(const std::string& path);
    void WarmUp(const std::string& path, int64_t from, const ClipOpen& job);
    void Sweep();
    // mtx held: the entry of `path`, or end().
    std::list<Entry>::iterator Find(const std::string& path);
    // Drop the entry at `it`; mtx held.
    std::list<Entry>::iterator Drop(std::list<Entry>::iterator it);
    void Trim();   // mtx held: the bounds hold again

    const Limits limits;

    std::mutex mtx;   // guards everything below
    std::condition_variable wake;   // the worker: a request or stop
    std::condition_variable idle;   // WaitIdle: the worker has nothing left
    std::deque<std::string> queue;  // paths waiting for the worker
    std::list<Entry> entries;       // most recently prepared or asked for first
    int64_t bytes = 0;
    std::string inProgress;         // the path the worker is opening
    std::shared_ptr<ClipOpen> inProgressOpen;   // so that stop or Forget interrupts it
    bool stopping = false;
    Stats stats;

    std::thread worker;   // last: started once everything above is made
};
