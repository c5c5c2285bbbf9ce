#include "media/PreparedClips.h"

#include "media/ClipFileChecks.h"
#include "media/ClipOpen.h"
#include "media/PlayHead.h"
#include "shell/Log.h"
#include "shell/ThreadBody.h"
#include "shell/Utility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

std::atomic<PreparedClips*> installed{nullptr};

// How often the worker looks whether prepared files aged or changed.
constexpr std::chrono::milliseconds kSweepPeriod{1000};
// One read of the warm-up: large enough for few system calls, small enough
// that a stop or a Forget interrupts it at once.
constexpr size_t kWarmChunk = 1 << 20;

}  // namespace

PreparedClips::PreparedClips() : PreparedClips(Limits()) {}

PreparedClips::PreparedClips(const Limits& l) : limits(l)
{
    worker = std::thread([this] {
        NameThisThread("prepare");
        RunThreadBody("PreparedClips::Run", [this] { Run(); });
    });
}

PreparedClips::~PreparedClips()
{
    {
        std::lock_guard<std::mutex> lk(mtx);
        stopping = true;
        if (inProgressOpen) inProgressOpen->abandoned = 1;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
    // Entries free their files with their opens.
    entries.clear();
}

void PreparedClips::Install(PreparedClips* cache) { installed.store(cache); }
PreparedClips* PreparedClips::Installed() { return installed.load(); }

bool PreparedClips::Identify(const std::string& path, FileId& id)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    id.dev = uint64_t(st.st_dev);
    id.ino = uint64_t(st.st_ino);
    id.size = int64_t(st.st_size);
    id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool PreparedClips::Prepare(const std::string& path)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (stopping) return false;
    for (const std::string& q : queue)
        if (q == path) return true;
    if (queue.size() >= limits.maxQueued) {
        MsgToLog(L_WARN, "Prepare: %s not prepared: %zu prepares are waiting already.\n", path.c_str(), queue.size());
        return false;
    }
    queue.push_back(path);
    wake.notify_all();
    return true;
}

std::shared_ptr<ClipOpen> PreparedClips::Take(const std::string& path)
{
    FileId was;
    {
        std::lock_guard<std::mutex> lk(mtx);
        auto it = Find(path);
        if (it == entries.end()) return nullptr;
        was = it->file;
    }
    // The file is looked at without the lock: a stat can hang on a mount.
    FileId now;
    const bool same = Identify(path, now) && now == was;
    std::lock_guard<std::mutex> lk(mtx);
    auto it = Find(path);
    if (it == entries.end()) return nullptr;
    if (!same || !(it->file == was)) {
        MsgToLog(L_MSG, "Prepare: %s changed since it was prepared: opened again.\n", path.c_str());
        Drop(it);
        return nullptr;
    }
    std::shared_ptr<ClipOpen> open = std::move(it->open);
    bytes -= it->bytes;
    entries.erase(it);
    stats.taken++;
    return open;
}

std::list<PreparedClips::Entry>::iterator PreparedClips::Find(const std::string& path)
{
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->path == path) return it;
    return entries.end();
}

void PreparedClips::Forget(const std::string& path)
{
    std::lock_guard<std::mutex> lk(mtx);
    for (auto it = queue.begin(); it != queue.end();) it = *it == path ? queue.erase(it) : it + 1;
    if (inProgress == path && inProgressOpen) inProgressOpen->abandoned = 1;
    for (auto it = entries.begin(); it != entries.end();) it = it->path == path ? Drop(it) : std::next(it);
}

PreparedClips::Stats PreparedClips::Snapshot()
{
    std::lock_guard<std::mutex> lk(mtx);
    Stats s = stats;
    s.entries = entries.size();
    s.bytes = bytes;
    return s;
}

bool PreparedClips::WaitIdle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lk(mtx);
    return idle.wait_for(lk, limit, [this] { return queue.empty() && inProgress.empty(); });
}

std::list<PreparedClips::Entry>::iterator PreparedClips::Drop(std::list<Entry>::iterator it)
{
    bytes -= it->bytes;
    stats.dropped++;
    return entries.erase(it);
}

void PreparedClips::Trim()
{
    while (!entries.empty() && (entries.size() > limits.maxEntries || bytes > limits.maxBytes)) {
        MsgToLog(L_DEBUG, "Prepare: %s let go to keep the prepared clips within bounds.\n",
                 entries.back().path.c_str());
        Drop(std::prev(entries.end()));
    }
}

void PreparedClips::Run()
{
    std::unique_lock<std::mutex> lk(mtx);
    Clock::time_point nextSweep = Clock::now() + kSweepPeriod;
    while (!stopping) {
        if (queue.empty()) {
            idle.notify_all();
            wake.wait_until(lk, nextSweep, [this] { return stopping || !queue.empty(); });
        }
        if (stopping) break;
        if (Clock::now() >= nextSweep) {
            lk.unlock();
            Sweep();
            lk.lock();
            nextSweep = Clock::now() + kSweepPeriod;
        }
        if (queue.empty()) continue;
        const std::string path = queue.front();
        queue.pop_front();
        inProgress = path;
        lk.unlock();
        RunThreadBody("PreparedClips::PrepareOne", [&] { PrepareOne(path); });
        lk.lock();
        inProgress.clear();
        inProgressOpen.reset();
    }
    idle.notify_all();
}

void PreparedClips::PrepareOne(const std::string& path)
{
    FileId before;
    const bool exists = Identify(path, before);
    {
        // Asked for again while prepared and unchanged: kept longest.
        std::lock_guard<std::mutex> lk(mtx);
        auto it = Find(path);
        if (it != entries.end()) {
            if (exists && it->file == before) {
                it->used = Clock::now();
                entries.splice(entries.begin(), entries, it);
                return;
            }
            Drop(it);
        }
    }
    if (!exists) {
        std::lock_guard<std::mutex> lk(mtx);
        stats.failed++;
        MsgToLog(L_WARN, "Prepare: %s is not a clip file that can be opened: not prepared.\n", path.c_str());
        return;
    }
    auto job = std::make_shared<ClipOpen>();
    job->filename = path;
    job->findStreamInfo = true;
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (stopping) return;
        inProgressOpen = job;
    }
    std::string error;
    const auto t0 = Clock::now();
    AVFormatContext* ic = PlayHead::open_clip_file(*job, error);
    if (ic && IsStillPicture(ic->iformat)) {
        // Refused by the cue that would take it; nothing to gain.
        avformat_close_input(&ic);
        error = "not a clip";
    }
    if (!ic) {
        std::lock_guard<std::mutex> lk(mtx);
        stats.failed++;
        if (!job->abandoned)
            MsgToLog(L_WARN, "Prepare: %s not prepared: %s; a cue opens it as usual.\n", path.c_str(),
                     error.empty() ? "it cannot be opened" : error.c_str());
        return;
    }
    const int64_t opened = ic->pb ? avio_tell(ic->pb) : 0;
    job->ic = ic;   // freed with the job from here
    job->done = true;
    WarmUp(path, opened, *job);

    FileId after;
    const bool unchanged = Identify(path, after) && after == before;
    std::lock_guard<std::mutex> lk(mtx);
    if (job->abandoned || stopping) return;   // stopped or forgotten meanwhile
    if (!unchanged) {
        stats.failed++;
        MsgToLog(L_WARN, "Prepare: %s changed while it was prepared: not prepared.\n", path.c_str());
        return;
    }
    Entry e;
    e.path = path;
    e.file = after;
    e.open = job;
    // What the open read bounds what its context buffers; the page cache
    // holds the warm-up.
    e.bytes = opened + (ic->pb ? ic->pb->buffer_size : 0);
    e.used = Clock::now();
    bytes += e.bytes;
    entries.push_front(std::move(e));
    stats.opened++;
    MsgToLog(L_DEBUG, "Prepare: %s prepared in %.1f ms.\n", path.c_str(),
             std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    Trim();
}

void PreparedClips::WarmUp(const std::string& path, int64_t from, const ClipOpen& job)
{
    if (limits.warmBytes <= 0) return;
    // A descriptor of its own: the open context's position stays where the
    // open left it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    std::vector<char> buf(kWarmChunk);
    for (int64_t done = 0; done < limits.warmBytes && !job.abandoned;) {
        const ssize_t n = pread(fd, buf.data(), buf.size(), from + done);
        if (n <= 0) break;
        done += n;
    }
    close(fd);
}

void PreparedClips::Sweep()
{
    // Files are looked at without the lock (stat can hang on a mount);
    // only entries still present and unchanged are kept.
    std::vector<std::pair<std::string, FileId>> looked;
    {
        std::lock_guard<std::mutex> lk(mtx);
        for (const Entry& e : entries) looked.emplace_back(e.path, e.file);
    }
    std::vector<std::string> changed;
    for (const auto& [path, file] : looked) {
        FileId now;
        if (!Identify(path, now) || !(now == file)) changed.push_back(path);
    }
    std::lock_guard<std::mutex> lk(mtx);
    const Clock::time_point now = Clock::now();
    for (auto it = entries.begin(); it != entries.end();) {
        bool gone = false;
        for (const std::string& p : changed) gone = gone || p == it->path;
        if (gone) {
            MsgToLog(L_MSG, "Prepare: %s changed or went since it was prepared: let go.\n", it->path.c_str());
            it = Drop(it);
        } else if (now - it->used > limits.maxAge) {
            MsgToLog(L_DEBUG, "Prepare: %s was not cued in time: let go.\n", it->path.c_str());
            it = Drop(it);
        } else {
            ++it;
        }
    }
}
