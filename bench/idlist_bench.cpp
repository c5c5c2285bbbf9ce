// ID list benchmark: one command port's ID lists over a storage watcher that
// catalogues a folder of many clip files, driven with real VDCP frames in
// process (no socket).
//
// Prints:
//   - InitIDList over the whole catalogue (what a new connection costs);
//   - a whole ID List read (ID List, then Next until nothing remains) in the
//     fixed and in the variable form: time per read and per reply;
//   - a sort of the catalogue in each order (Sort Mode until the port is no
//     longer busy);
//   - for a few clips copied into the folder one after another: the time from
//     the end of the copy until IDs Added List carries the clip (the client
//     polls IDs Added List every millisecond), which the watcher's own
//     5-second settling passes dominate.
//
// Usage: idlist_bench [clip count, default 10000] [arrivals, default 5]
// Every clip is a copy of one tiny MXF made with the ffmpeg program (a file
// the watcher cannot probe would be probed again on every pass, and with
// thousands of them the passes, not the lists, would set the arrival time).
// The log goes to the work folder; its echo on standard error is discarded.
#include "server/VDCPServer.h"
#include "shell/Log.h"
#include "storage/StorageWatcher.h"
#include "vdcp/VDCPIdLists.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Hands the storage reports to one port's ID lists, as the server does for
// every command port.
class ListsServer : public VDCPServer {
public:
    ~ListsServer() override
    {
        delete sWatcher;
        sWatcher = nullptr;
    }
    void ReportIdAddedList(std::vector<VdcpId>& list) override
    {
        std::lock_guard<std::recursive_mutex> lk(mxPorts);
        VDCPServer::ReportIdAddedList(list);   // the server's own account of what it told
        if (lists) lists->PutIDsAdded(list);
    }
    void ReportIdDeletedList(std::vector<VdcpId>& list) override
    {
        std::lock_guard<std::recursive_mutex> lk(mxPorts);
        VDCPServer::ReportIdDeletedList(list);
        if (lists) lists->PutIDsDeleted(list);
    }
    void Attach(VDCPIdLists* l)
    {
        std::lock_guard<std::recursive_mutex> lk(mxPorts);
        lists = l;
    }

private:
    VDCPIdLists* lists = nullptr;   // guarded by mxPorts
};

struct Frame {
    BYTE buf[VDCP_RECV_BUFFER] = {};
    Frame(BYTE cmd1, BYTE cmd2, BYTE data = 0, bool withData = false)
    {
        buf[0] = VDCP_STX;
        buf[1] = withData ? 3 : 2;
        buf[2] = cmd1;
        buf[3] = cmd2;
        buf[4] = data;
        cmd().CalcCS();
    }
    VDCPCommand& cmd() { return *reinterpret_cast<VDCPCommand*>(buf); }
    int Remaining() const { return buf[4] << 8 | buf[5]; }
    // IDs carried by a list reply of the given form.
    size_t Ids(bool variable) const
    {
        size_t n = 0;
        for (int at = 6; at < buf[1] + 2; ++n) at += variable ? 1 + buf[at] : 8;
        return n;
    }
};

// Reads the whole ID List; returns the number of IDs and of replies.
std::pair<size_t, size_t> ReadIdList(VDCPIdLists& l, BYTE cmd1)
{
    const bool variable = cmd1 & 0x80;
    Frame first(cmd1, 0x11);
    l.IdList(first.cmd());
    size_t ids = first.Ids(variable), replies = 1;
    for (int remaining = first.Remaining(); remaining > 0; ++replies) {
        Frame next(cmd1, 0x02);
        l.Next(next.cmd());
        ids += next.Ids(variable);
        remaining = next.Remaining();
    }
    return {ids, replies};
}

bool Busy(VDCPIdLists& l)
{
    PORTSTATUS s;
    l.MergeStatus(s);
    return (s.ps1 & ps1_PortBusy) != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 10000;
    const int arrivals = argc > 2 ? std::atoi(argv[2]) : 5;
    char tmpl[] = "/tmp/zz-idlist-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string work = tmpl, media = work + "/media", db = work + "/db", clip = work + "/clip.mxf";
    fs::create_directories(media);
    fs::create_directories(db);
    if (std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x36:rate=25 -t 0.2 "
                     "-c:v mpeg2video -f mxf '" + clip + "'").c_str()) != 0) {
        fprintf(stderr, "cannot make the clip with ffmpeg\n");
        return 1;
    }
    // IDs of 6 characters, so that the fixed form lists them all.
    for (size_t i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "/c%05zu.mxf", i);
        fs::copy_file(clip, media + name);
        // File times run against the names, so that each order is a real
        // reordering of the other.
        fs::last_write_time(media + name, std::time_t(1600000000 - int64_t(i)));
    }
    printf("idlist_bench: %zu clips catalogued in %s\n", count, media.c_str());
    fflush(stdout);
    logDirectory = work;
    if (!freopen("/dev/null", "w", stderr)) return 1;

    struct RemoveWork {
        std::string dir;
        ~RemoveWork()
        {
            boost::system::error_code ec;
            fs::remove_all(dir, ec);
        }
    } removeWork{work};   // after the server, whose watcher writes there
    ListsServer srv;
    srv.SetupStorage(db, media, ".mxf");
    VDCPIdLists lists(&srv);
    srv.Attach(&lists);
    // Let the watcher settle the catalogue first (each file is announced once
    // it settles), so that its work does not run into the measurements.
    {
        size_t settled = 0;
        auto start = Clock::now();
        while (settled < count && Clock::now() - start < std::chrono::seconds(600)) {
            Frame f(0xB0, 0x18);
            lists.IdsAddedList(f.cmd());
            settled += f.Ids(true);
            if (f.Remaining() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        printf("catalogue settled: %zu IDs announced after %.1f s\n", settled, Millis(Clock::now() - start) / 1000);
        fflush(stdout);
    }

    const int inits = 20;
    auto t0 = Clock::now();
    for (int i = 0; i < inits; ++i) lists.InitIDList();
    printf("InitIDList over %zu IDs: %.3f ms\n", count, Millis(Clock::now() - t0) / inits);
    while (Busy(lists)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const int reads = 20;
    for (BYTE cmd1 : {BYTE(0x30), BYTE(0xB0)}) {
        std::pair<size_t, size_t> got;
        std::vector<double> times;
        for (int i = 0; i < reads; ++i) {
            t0 = Clock::now();
            got = ReadIdList(lists, cmd1);
            times.push_back(Millis(Clock::now() - t0));
        }
        std::sort(times.begin(), times.end());
        printf("whole ID List, %s form: %zu IDs in %zu replies; median %.3f ms (min %.3f, max %.3f), %.2f us per reply\n",
               cmd1 & 0x80 ? "variable" : "fixed", got.first, got.second, times[reads / 2], times.front(),
               times.back(), 1000.0 * times[reads / 2] / double(got.second));
    }

    for (BYTE order : {BYTE(sortAlphabet), BYTE(sortFIFO)}) {
        Frame f(0x20, 0x20, order, true);
        t0 = Clock::now();
        lists.SortMode(f.cmd());
        while (Busy(lists)) std::this_thread::yield();
        printf("sort of %zu IDs, %s: %.3f ms (the handler itself: immediate)\n", count,
               order == sortAlphabet ? "alphabetical" : "FIFO", Millis(Clock::now() - t0));
    }
    fflush(stdout);

    // Arrivals: the client empties the added list, then polls it.
    std::vector<double> waits;
    for (int n = 0; n < arrivals; ++n) {
        for (int remaining = 1; remaining > 0;) {
            Frame f(0xB0, 0x18);
            lists.IdsAddedList(f.cmd());
            remaining = f.Remaining();
        }
        const std::string id = "arrival" + std::to_string(n);
        fs::copy_file(clip, media + "/" + id + ".mxf.part");
        fs::rename(media + "/" + id + ".mxf.part", media + "/" + id + ".mxf");
        t0 = Clock::now();
        bool seen = false;
        while (!seen && Clock::now() - t0 < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Frame f(0xB0, 0x18);
            lists.IdsAddedList(f.cmd());
            for (int at = 6; at < f.buf[1] + 2; at += 1 + f.buf[at])
                if (std::string(reinterpret_cast<char*>(f.buf + at + 1), f.buf[at]) == id) seen = true;
        }
        if (!seen) {
            printf("arrival %d: not seen within 60 s\n", n);
            continue;
        }
        waits.push_back(Millis(Clock::now() - t0) / 1000.0);
        printf("arrival %d: in IDs Added List after %.3f s\n", n, waits.back());
        fflush(stdout);
    }
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        printf("arrival to IDs Added List over %zu clips: min %.3f s, median %.3f s, max %.3f s\n", waits.size(),
               waits.front(), waits[waits.size() / 2], waits.back());
    }

    srv.Attach(nullptr);
    return 0;
}
