// Storage benchmark at broadcast scale: a media folder of 10,000, 50,000 and
// 200,000 clips (hard links of one tiny MXF made with the ffmpeg program, so
// the disk cost stays small), catalogued by the storage watcher of a real
// server in this process that serves VDCP on loopback.
//
// Probing every clip of a large catalogue would take hours at MediaInfoLib's
// pace, so for each size the database is first made as an earlier server
// would have left it: every clip recorded, all but the last 1,000 with the
// facts a probe of the clip gives. Then it prints:
//   - a first run over that folder: the scan with its database update, the
//     time until the known clips are restored, and the probe rate of the
//     1,000 new ones (files per second from the last restored report to the
//     last added report; each report follows its file's probe and the commit
//     of its facts), beside the mediainfo program's rate over the same files
//     (one run over all of them, the same five values asked);
//   - a restart over the unchanged folder: the time from start until a VDCP
//     client's ID List carries every ID, the time until every clip is ready
//     (reported added), also counted from the end of the 5-second size check
//     (the start plus 5 s: the scan's reading of each file, which begins at
//     the start, is the first of its two size readings), with the CPU the
//     process spent from then on, and the time to read the whole ID List
//     over VDCP in the variable form (ID List, then Next until nothing
//     remains);
//   - the restart figures also as CPU seconds of the whole process (all
//     threads), which a loaded machine does not inflate as it does wall time;
//   - the memory the catalogue costs per clip (resident set growth over the
//     restart, one VDCP command port with its copy of the lists included).
//
// Usage: storage_bench [clip counts ...]   (default 10000 50000 200000)
// The work folder is storage-bench-work/ under the working directory (run it
// from the build folder) and is removed at the end. The log goes there as in
// production; its echo on standard error is discarded.
#include "server/VDCPServer.h"
#include "shell/Log.h"
#include "storage/StorageWatcher.h"
#include "vdcp/VDCPClient.h"

#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The inspector's fixed wait between two size readings of a file.
constexpr double kSettleSeconds = 5.0;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// CPU seconds (user + system) the process has used so far.
double CpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Resident set size in bytes.
long ResidentBytes()
{
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// A loopback port nothing listens on now.
int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// The real server, counting the added reports on their way to the ports.
class CountingServer : public VDCPServer {
public:
    explicit CountingServer(size_t expected) : expected(expected) {}
    ~CountingServer() override
    {
        DeleteAllServers();
        delete sWatcher;
        sWatcher = nullptr;
    }
    void ReportIdAddedList(std::vector<VdcpId>& list) override
    {
        VDCPServer::ReportIdAddedList(list);
        std::lock_guard<std::mutex> lk(lock);
        auto now = Clock::now();
        if (count == 0) first = now;
        last = now;
        count += list.size();
        if (count >= mark && marked == Clock::time_point()) marked = now;
        if (count >= expected) done.notify_all();
    }
    // Notes when the reports reach `n` IDs (in `marked`).
    void MarkAt(size_t n)
    {
        std::lock_guard<std::mutex> lk(lock);
        mark = n;
    }
    bool WaitAll(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lk(lock);
        return done.wait_for(lk, limit, [this] { return count >= expected; });
    }
    Clock::time_point first, last, marked;

private:
    size_t expected;
    size_t mark = 0;
    size_t count = 0;
    std::mutex lock;   // guards count, mark, first, last, marked
    std::condition_variable done;
};

bool Run(const std::string& cmd)
{
    return std::system(cmd.c_str()) == 0;
}

std::string ClipName(size_t i)
{
    char name[32];
    snprintf(name, sizeof(name), "/c%06zu.mxf", i);
    return name;
}

// Reads the whole ID List in the variable form; the number of IDs, or -1.
long ReadIdList(VDCPClient& c, size_t* replies)
{
    VDCPClient::IdListReply r = VDCPClient::DecodeIdList(c.IdList(true));
    if (!r.ok) return -1;
    long ids = long(r.ids.size());
    *replies = 1;
    while (r.remaining > 0) {
        r = VDCPClient::DecodeIdList(c.NextIds(true));
        if (!r.ok) return -1;
        ids += long(r.ids.size());
        ++*replies;
    }
    return ids;
}

// What a probe of the clip stored: every hard link of it has the same facts.
struct ClipFacts {
    std::string duration, format, aspect;
    double frameRate = 0;
    int sampleRate = 0;
};

// Probes the clip once through a server of its own and reads back its row.
bool ProbeOnce(const std::string& work, const std::string& clip, ClipFacts& facts)
{
    const std::string media = work + "/one", db = work + "/one-db";
    fs::create_directories(media);
    fs::create_directories(db);
    fs::create_hard_link(clip, media + "/one.mxf");
    {
        CountingServer srv(1);
        srv.SetupStorage(db, media, ".mxf");
        if (!srv.WaitAll(std::chrono::seconds(120))) return false;
    }
    sqlite3* conn = nullptr;
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_open((db + "/Storage.db").c_str(), &conn) == SQLITE_OK &&
              sqlite3_prepare_v2(conn, "SELECT duration, format, aspect, frameRate, sampleRate FROM Storage;", -1,
                                 &stmt, nullptr) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) {
        auto text = [stmt](int col) {
            const unsigned char* t = sqlite3_column_text(stmt, col);
            return std::string(t ? reinterpret_cast<const char*>(t) : "");
        };
        facts.duration = text(0);
        facts.format = text(1);
        facts.aspect = text(2);
        facts.frameRate = sqlite3_column_double(stmt, 3);
        facts.sampleRate = sqlite3_column_int(stmt, 4);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return ok && facts.duration != "0";
}

// Gives every row of IDs below `below` the clip's facts, as if a server had
// probed them before; the rest stay as the scan recorded them (unprobed).
bool StoreFacts(const std::string& db, const ClipFacts& facts, const std::string& below)
{
    sqlite3* conn = nullptr;
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_open((db + "/Storage.db").c_str(), &conn) == SQLITE_OK &&
              sqlite3_prepare_v2(conn,
                                 "UPDATE Storage SET duration = ?1, format = ?2, aspect = ?3, frameRate = ?4, "
                                 "sampleRate = ?5, transferInProgress = 0 WHERE id < ?6;",
                                 -1, &stmt, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(stmt, 1, facts.duration.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, facts.format.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, facts.aspect.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(stmt, 4, facts.frameRate);
        sqlite3_bind_int(stmt, 5, facts.sampleRate);
        sqlite3_bind_text(stmt, 6, below.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(stmt) == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return ok;
}

struct Figures {
    size_t clips = 0;
    double scan = 0, restoreTime = 0, probeRate = 0, mediainfoRate = 0;
    double listed = 0, ready = 0, readyAfterSettle = 0, listRead = 0;
    double listedCpu = 0, readyCpu = 0, listReadCpu = 0;   // CPU seconds of the process, all threads
    double afterSettleCpu = 0;
    size_t listReplies = 0;
    double bytesPerClip = 0;
    bool ok = false;
};

// Probing every clip of a large catalogue takes hours at MediaInfoLib's pace,
// so the catalogue is stored as probed before, except for this many new
// clips, which the watcher probes with the whole catalogue around them.
constexpr size_t kProbeSample = 1000;
constexpr size_t kLinksPerCopy = 60000;

bool Measure(size_t count, const std::string& work, const std::string& clip, const ClipFacts& facts, Figures& fig)
{
    fig.clips = count;
    const std::string media = work + "/media", db = work + "/db";
    fs::remove_all(media);
    fs::remove_all(db);
    fs::create_directories(media);
    fs::create_directories(db);
    // A file takes at most 65,000 links (ext4): one copy of the clip per 60,000.
    std::string source;
    for (size_t i = 0; i < count; ++i) {
        if (i % kLinksPerCopy == 0) {
            source = work + "/clip-" + std::to_string(i / kLinksPerCopy) + ".mxf";
            fs::remove(source);
            fs::copy_file(clip, source);
        }
        fs::create_hard_link(source, media + ClipName(i));
    }
    const auto limit = std::chrono::seconds(600 + count / 100);
    const size_t sample = std::min(kProbeSample, count);

    // The database as an earlier server left it: the scan records every
    // clip, then all but the last `sample` get their facts.
    {
        CountingServer srv(count);
        srv.SetupStorage(db, media, ".mxf");
    }
    const std::string firstNew = ClipName(count - sample).substr(1, 7);
    if (!StoreFacts(db, facts, firstNew)) {
        printf("  cannot store the facts\n");
        return false;
    }

    // First run: the known clips restored, the new ones probed and committed.
    {
        CountingServer srv(count);
        srv.MarkAt(count - sample);
        auto t0 = Clock::now();
        srv.SetupStorage(db, media, ".mxf");
        fig.scan = Seconds(Clock::now() - t0);
        if (!srv.WaitAll(limit)) {
            printf("  first run: not every clip reported within the limit\n");
            return false;
        }
        fig.restoreTime = Seconds(srv.marked - t0);
        fig.probeRate = double(sample) / Seconds(srv.last - srv.marked);
    }

    // The mediainfo program over the same new files, asked the same values.
    {
        const std::string names = work + "/sample.txt";
        FILE* f = fopen(names.c_str(), "w");
        if (!f) return false;
        for (size_t i = count - sample; i < count; ++i) fprintf(f, "%s%s\n", media.c_str(), ClipName(i).c_str());
        fclose(f);
        const std::string inform =
            "--Inform='Video;%Duration/String4%|%Format%|%DisplayAspectRatio/String%|%FrameRate%\\n'";
        auto t0 = Clock::now();
        Run("xargs -n 100000 mediainfo " + inform + " <'" + names + "' >/dev/null 2>&1");
        fig.mediainfoRate = double(sample) / Seconds(Clock::now() - t0);
    }

    // Restart over the unchanged folder, served over VDCP.
    {
        const long before = ResidentBytes();
        CountingServer srv(count);
        const int port = FreePort();
        auto t0 = Clock::now();
        const double cpu0 = CpuSeconds();
        // The process's CPU time as the size check ends.
        double cpuAtSettle = 0;
        struct Joined {
            std::thread t;
            ~Joined()
            {
                if (t.joinable()) t.join();
            }
        } settleMark{std::thread([&cpuAtSettle, t0] {
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(kSettleSeconds)));
            cpuAtSettle = CpuSeconds();
        })};
        srv.SetupStorage(db, media, ".mxf");
        if (!srv.StartServer("127.0.0.1", port, protoVDCP, nullptr)) {
            printf("  restart: no listener\n");
            return false;
        }
        VDCPClient c;
        for (int i = 0; i < 500 && !c.Connect("127.0.0.1", port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        VDCPClient::IdListReply first = VDCPClient::DecodeIdList(c.IdList(true));
        fig.listed = Seconds(Clock::now() - t0);
        fig.listedCpu = CpuSeconds() - cpu0;
        if (!first.ok || size_t(first.remaining) != std::min<size_t>(count - first.ids.size(), 65535)) {
            printf("  restart: the first ID List reply does not account for every ID (ok %d, %zu IDs, %ld left)\n",
                   int(first.ok), first.ids.size(), long(first.remaining));
            return false;
        }
        const bool all = srv.WaitAll(limit);
        const double cpuReady = CpuSeconds();
        settleMark.t.join();
        if (!all) {
            printf("  restart: not every clip reported within the limit\n");
            return false;
        }
        fig.ready = Seconds(srv.last - t0);
        fig.readyCpu = cpuReady - cpu0;
        fig.afterSettleCpu = cpuReady - cpuAtSettle;
        fig.readyAfterSettle = Seconds(srv.last - t0) - kSettleSeconds;
        auto r0 = Clock::now();
        const double cpuRead = CpuSeconds();
        long ids = ReadIdList(c, &fig.listReplies);
        fig.listRead = Seconds(Clock::now() - r0);
        fig.listReadCpu = CpuSeconds() - cpuRead;
        if (ids != long(count)) {
            printf("  restart: the ID List carried %ld IDs\n", ids);
            return false;
        }
        fig.bytesPerClip = double(ResidentBytes() - before) / double(count);
    }
    fig.ok = true;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(size_t(std::atol(argv[i])));
    if (counts.empty()) counts = {10000, 50000, 200000};
    const std::string work = fs::absolute("storage-bench-work").string();
    fs::remove_all(work);
    fs::create_directories(work);
    struct RemoveWork {
        std::string dir;
        ~RemoveWork()
        {
            boost::system::error_code ec;
            fs::remove_all(dir, ec);
        }
    } removeWork{work};

    const std::string clip = work + "/clip.mxf";
    if (!Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x36:rate=25 "
             "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 0.2 -c:v mpeg2video -c:a pcm_s16le -f mxf '" +
             clip + "'")) {
        fprintf(stderr, "cannot make the clip with ffmpeg\n");
        return 1;
    }
    printf("storage_bench: hard links of one %ju-byte clip in %s\n", uintmax_t(fs::file_size(clip)), work.c_str());
    fflush(stdout);
    logDirectory = work;
    if (!freopen("/dev/null", "w", stderr)) return 1;
    ClipFacts facts;
    if (!ProbeOnce(work, clip, facts)) {
        printf("cannot probe the clip\n");
        return 1;
    }

    std::vector<Figures> all;
    for (size_t count : counts) {
        Figures fig;
        printf("%zu clips ...\n", count);
        fflush(stdout);
        try {
            Measure(count, work, clip, facts, fig);
        } catch (const std::exception& e) {
            printf("  failed: %s\n", e.what());
        }
        if (!fig.ok) continue;
        printf("  scan + database update:               %8.3f s\n", fig.scan);
        printf("  known clips restored (with the settle): %6.3f s\n", fig.restoreTime);
        printf("  probe rate, %zu new clips:           %8.1f files/s\n", std::min(kProbeSample, count),
               fig.probeRate);
        printf("  mediainfo program, same files:        %8.1f files/s  (ratio %.2f)\n", fig.mediainfoRate,
               fig.probeRate / fig.mediainfoRate);
        printf("  restart, every ID listed over VDCP:   %8.3f s  (CPU %.3f s)\n", fig.listed, fig.listedCpu);
        printf("  restart, every clip ready:            %8.3f s  (%.3f s after the %.0f s settle; CPU %.3f s, "
               "%.3f s of it after the settle)\n",
               fig.ready, fig.readyAfterSettle, kSettleSeconds, fig.readyCpu, fig.afterSettleCpu);
        printf("  whole ID List over VDCP, variable:    %8.3f s  (%zu replies, %.1f us each; CPU %.3f s)\n",
               fig.listRead, fig.listReplies, 1e6 * fig.listRead / double(fig.listReplies), fig.listReadCpu);
        printf("  memory per clip (restart, one port):  %8.0f bytes\n", fig.bytesPerClip);
        fflush(stdout);
        all.push_back(fig);
    }
    if (all.size() > 1) {
        printf("\n%9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "clips", "scan s", "listed s", "ready+s", "list s",
               "readyCPU", "probe/s", "mi/s", "ratio", "B/clip");
        for (const Figures& f : all)
            printf("%9zu %9.3f %9.3f %9.3f %9.3f %9.3f %9.1f %9.1f %9.2f %9.0f\n", f.clips, f.scan, f.listed,
                   f.readyAfterSettle, f.listRead, f.readyCpu, f.probeRate, f.mediainfoRate,
                   f.probeRate / f.mediainfoRate, f.bytesPerClip);
    }
    return 0;
}
