// Soak: the server as a process on a real-time simulated board, under the
// load of a station for MINUTES (default 60), sampled once a minute.
//
//   soak [MINUTES] [--sample SECONDS]
//
// Load:
//  - output 1 plays clips back to back under VDCP: the next clip is cued
//    while one plays and started with Play two frames before the playing
//    one ends, by the schedule (Position Request is polled alongside);
//  - output 2 plays clips back to back under Quarn: the next clip is cued on
//    the other head and started back to back (Player_Play "now" while the
//    first head plays);
//  - 32 VDCP clients each send Port Status Request once a frame (40 ms);
//  - once a second a client connects and vanishes: in the middle of a VDCP
//    frame, right after a VDCP request (while its answer is written), in the
//    middle of a Quarn message, or right after a Quarn request;
//  - every 3 s a clip is copied into the storage folder, and the copy made
//    9 s before is deleted.
//
// Each sample line gives the server's resident memory, the lowest and
// highest counts of its threads and open descriptors read since the last
// sample, the repeats the outputs showed (frame periods with no new
// picture, from the board's as-run logs), the answers that were wrong (none,
// a NAK, a bad checksum, an "Error" or an error status bit where none is
// due) and those later than one frame, and the sanitizer reports and caught
// exceptions in the server's output. The closing lines judge the trend of
// memory and of the lowest thread and descriptor counts after the first
// minutes.
//
// Build it in a ThreadSanitizer tree (-DZZ_TSAN=ON) to soak the server built
// there; TSAN_OPTIONS is passed on to the server.
#include "BenchKit.h"
#include "fixtures/ClipMaker.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/QuarnClient.h"
#include "fixtures/ServerProcess.h"
#include "shell/TimecodeRule.h"
#include "shell/Utility.h"
#include "vdcp/VDCPClient.h"

#include <boost/filesystem.hpp>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPollers = 32;
constexpr auto kFrame = 40ms;              // one frame at 25 fps: the pollers' period and the "late" limit
constexpr int kClipFrames = 125;           // 5 s clips
constexpr auto kChurnPeriod = 3s;
constexpr size_t kChurnKept = 3;           // copies in the folder at a time
constexpr size_t kFrameRecord = 616;       // the board's as-run record
const char* const kClips[] = {"SOAKA", "SOAKB", "SOAKC"};

std::atomic<bool> running{true};

struct Counters {
    std::atomic<long> answers{0};
    std::atomic<long> late{0};
    std::atomic<long> wrong{0};
    std::atomic<long> vdcpClips{0};
    std::atomic<long> quarnClips{0};
    std::atomic<long> vanished{0};
    std::atomic<long> churned{0};
} counters;

// The first few wrong answers, for the report.
std::mutex notesLock;   // guards notes
std::vector<std::string> notes;

void Wrong(const std::string& what)
{
    counters.wrong++;
    std::lock_guard<std::mutex> lk(notesLock);
    if (notes.size() < 20) notes.push_back(what);
}

void Timed(Clock::time_point sent)
{
    counters.answers++;
    if (Clock::now() - sent > kFrame) counters.late++;
}

void Pause(std::chrono::milliseconds d)
{
    for (auto end = Clock::now() + d; running && Clock::now() < end;) std::this_thread::sleep_for(std::min<Clock::duration>(10ms, end - Clock::now()));
}

// ---------------------------------------------------------------- VDCP load

VDCPClient::Answer Timed(VDCPClient& c, const std::function<VDCPClient::Answer(VDCPClient&)>& request)
{
    const auto sent = Clock::now();
    VDCPClient::Answer a = request(c);
    if (a.kind != VDCPClient::ans_None) Timed(sent);
    return a;
}

bool ExpectAck(const VDCPClient::Answer& a, const char* what)
{
    if (a.kind == VDCPClient::ans_Ack) return true;
    Wrong(std::string("VDCP ") + what + ": no ACK");
    return false;
}

void Poller(int port)
{
    VDCPClient c;
    c.SetTimeout(5000);
    if (!c.Connect("127.0.0.1", port)) {
        Wrong("poller cannot connect: " + c.Error());
        return;
    }
    auto next = Clock::now();
    while (running) {
        VDCPClient::Answer a = Timed(c, [](VDCPClient& cl) { return cl.PortStatus(0x7F); });
        if (!a.checksumOk || !VDCPClient::DecodeStatus(a).ok) {
            Wrong("Port Status Request: no well-formed reply");
            if (a.kind == VDCPClient::ans_None) {
                c.Close();
                if (!c.Connect("127.0.0.1", port)) Pause(1000ms);
            }
        }
        next += kFrame;
        std::this_thread::sleep_until(next);
        if (Clock::now() - next > 1s) next = Clock::now();
    }
}

int RemainingFrames(const VDCPClient::Answer& a)
{
    if (a.kind != VDCPClient::ans_Reply || a.data.size() != 5) return -1;
    return int(TimecodeRule(25.0, false).Frames(VdcpTimeToCTime(const_cast<BYTE*>(&a.data[1]))));
}

// Output 1: cue the next clip while one plays; Play it as the playing one ends.
void VdcpPlayout(int port)
{
    VDCPClient c;
    c.SetTimeout(5000);
    if (!c.Connect("127.0.0.1", port)) {
        Wrong("VDCP playout cannot connect");
        return;
    }
    const std::vector<BYTE> zero = VDCPClient::Timecode(0, 0, 0, 0);
    if (Timed(c, [](VDCPClient& cl) { return cl.OpenPort(1); }).data != std::vector<BYTE>{1}) Wrong("Open Port 1 refused");
    ExpectAck(Timed(c, [](VDCPClient& cl) { return cl.SelectPort(1); }), "Select Port");
    int clip = 0;
    auto cueNext = [&]() {
        const std::string id = kClips[clip++ % 3];
        if (!ExpectAck(Timed(c, [&](VDCPClient& cl) { return cl.CueWithData(id, zero, zero, true); }), "Cue With Data"))
            return false;
        for (auto deadline = Clock::now() + 10s; running && Clock::now() < deadline; Pause(20ms)) {
            VDCPClient::Answer a = Timed(c, [](VDCPClient& cl) { return cl.PortStatus(0x7F); });
            VDCPClient::Status st = VDCPClient::DecodeStatus(a);
            if (!st.ok) {
                Wrong("VDCP playout: status unreadable");
                continue;
            }
            if (st.ps3) Wrong("VDCP playout: error status after cue");
            if (st.ps1 & ps1_CueInitDone) return true;
        }
        if (running) Wrong("VDCP playout: cue never done");
        return false;
    };
    if (!cueNext()) return;
    ExpectAck(Timed(c, [](VDCPClient& cl) { return cl.Play(); }), "Play");
    auto started = Clock::now();
    counters.vdcpClips++;
    while (running) {
        if (!cueNext()) {
            Pause(1000ms);
            continue;
        }
        // Play the cued clip as the playing one shows its last frames, the
        // way an automation plays its schedule; the port switches on the
        // next frame boundary.
        const auto switchAt = started + kClipFrames * kFrame - 2 * kFrame;
        while (running && Clock::now() < switchAt) {
            if (RemainingFrames(Timed(c, [](VDCPClient& cl) { return cl.Position(0); })) < 0)
                Wrong("Position Request: no reply");
            Pause(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min<Clock::duration>(500ms, std::max<Clock::duration>(switchAt - Clock::now(), 0ms))));
        }
        if (!running) break;
        ExpectAck(Timed(c, [](VDCPClient& cl) { return cl.Play(); }), "Play");
        started = Clock::now();
        counters.vdcpClips++;
    }
    Timed(c, [](VDCPClient& cl) { return cl.Stop(); });
}

// -------------------------------------------------------------- Quarn load

// Output 2: cue the other head while one plays, start it back to back.
void QuarnPlayout(int port)
{
    QuarnClient q;
    if (!q.Connect(port)) {
        Wrong("Quarn playout cannot connect");
        return;
    }
    long serial = 0;
    auto call = [&](const std::string& type, const std::string& params) {
        const std::string id = "s" + std::to_string(serial++);
        const auto sent = Clock::now();
        YAML::Node a = q.Call(id, type, params, 15s);
        if (!a.IsDefined() || a.IsNull()) {
            Wrong("Quarn " + type + ": no answer");
            return YAML::Node();
        }
        Timed(sent);
        return a;
    };
    auto ok = [&](const YAML::Node& a, const std::string& what) {
        if (a.IsMap() && a["status"].IsDefined() && a["status"].Scalar() == "ok") return true;
        Wrong("Quarn " + what + ": " + (a.IsDefined() ? YAML::Dump(a) : std::string("no answer")));
        return false;
    };
    auto headStatus = [&](int head) {
        YAML::Node a = call("Player_GetStatus", HeadParams(head));
        return a.IsMap() && a["data"].IsMap() ? a["data"]["status"].Scalar() : std::string();
    };
    const std::string marks = ", mark_in: 0, mark_out: " + QuarnTime(kClipFrames / 25.0);
    int clip = 1;
    int head = 1;
    if (!ok(call("Player_CueFile", HeadParams(head, "media_id: " + std::string(kClips[clip++ % 3]) + marks)), "cue")) return;
    ok(call("Player_Play", HeadParams(head, "time: " + std::to_string(QuarnNow()))), "play");
    counters.quarnClips++;
    while (running) {
        const int other = 3 - head;
        if (ok(call("Player_CueFile", HeadParams(other, "media_id: " + std::string(kClips[clip++ % 3]) + marks)), "cue") &&
            ok(call("Player_Play", HeadParams(other, "time: " + std::to_string(QuarnNow()))), "back-to-back play")) {
            counters.quarnClips++;
        } else {
            Pause(1000ms);
        }
        // The other head takes over when this one ends.
        for (auto deadline = Clock::now() + 15s; running && Clock::now() < deadline; Pause(200ms)) {
            const std::string st = headStatus(head);
            if (st != "Play") break;
        }
        head = other;
        // Eject the head that ended, so its next cue starts from nothing.
        ok(call("Player_Eject", HeadParams(3 - head)), "eject");
    }
}

// --------------------------------------------------- clients that vanish

void Vanisher(int vdcpPort, int quarnPort)
{
    for (int n = 0; running; ++n, Pause(1000ms)) {
        const bool quarn = n % 4 >= 2;
        const int s = ConnectLoopback(quarn ? quarnPort : vdcpPort);
        if (s < 0) {
            Wrong("a vanishing client cannot connect");
            continue;
        }
        std::string bytes;
        if (!quarn) {
            std::vector<BYTE> f = VDCPClient::Frame(0x30, 0x11, {});   // ID List: a long answer
            bytes.assign(f.begin(), f.end());
            if (n % 4 == 0) bytes.resize(bytes.size() / 2);          // mid-frame
        } else {
            bytes = "{_id: v" + std::to_string(n) + ", type: Player_GetStatus, params: {port_id: Player1, head_id: 1}}";
            if (n % 4 == 2) bytes.resize(bytes.size() / 2);          // mid-message
        }
        SendAll(s, bytes.data(), bytes.size());
        // Gone at once, with a reset: the answer, if any, meets a closed socket.
        linger lg{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(s);
        counters.vanished++;
    }
}

// ------------------------------------------------------ storage churn

void Churn(const std::string& clipFile, const std::string& mediaDir)
{
    std::deque<std::string> made;
    for (int n = 0; running; ++n, Pause(std::chrono::duration_cast<std::chrono::milliseconds>(kChurnPeriod))) {
        char name[32];
        snprintf(name, sizeof(name), "CHURN%04d.mxf", n % 10000);
        const std::string to = mediaDir + "/" + name;
        boost::system::error_code ec;
        fs::copy_file(clipFile, to, fs::copy_option::overwrite_if_exists, ec);
        if (ec) {
            Wrong("churn: cannot copy: " + ec.message());
            continue;
        }
        made.push_back(to);
        if (made.size() > kChurnKept) {
            fs::remove(made.front(), ec);
            made.pop_front();
        }
        counters.churned++;
    }
}

// ------------------------------------------------------------- sampling

struct Sample {
    double minute = 0;
    double rssMiB = 0;
    // Threads and descriptors come and go with clips and clients, so one
    // reading a minute is mostly noise. Each sample keeps the lowest count
    // read (every 200 ms) since the last one: what the server always holds,
    // the level a leak raises. The highest is shown beside it.
    long threads = 0;
    long fds = 0;
    long threadsPeak = 0;
    long fdsPeak = 0;
};

long ProcStatus(pid_t pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return atol(line.c_str() + n);
    return -1;
}

long OpenDescriptors(pid_t pid)
{
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Reads what a file gained since `offset` (advanced), a whole number of
// `unit`-byte pieces.
std::string ReadNew(const std::string& path, uint64_t& offset, size_t unit = 1)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    in.seekg(0, std::ios::end);
    const uint64_t size = uint64_t(in.tellg());
    if (size <= offset) return std::string();
    uint64_t len = (size - offset) / unit * unit;
    std::string bytes(len, '\0');
    in.seekg(std::streamoff(offset));
    in.read(&bytes[0], std::streamsize(len));
    offset += len;
    return bytes;
}

// Repeats among the as-run records; the first few are noted with their
// output and frame period.
long CountRepeats(const std::string& records, int output, std::vector<std::string>& where)
{
    long n = 0;
    for (size_t at = 0; at + kFrameRecord <= records.size(); at += kFrameRecord) {
        uint64_t period;
        uint32_t flags;
        memcpy(&period, records.data() + at, sizeof(period));
        memcpy(&flags, records.data() + at + 16, sizeof(flags));
        if (!(flags & 1u)) continue;
        ++n;
        if (where.size() < 20) where.push_back("output " + std::to_string(output + 1) + " period " + std::to_string(period));
    }
    return n;
}

long CountLines(const std::string& text, const char* needle, std::vector<std::string>* keep)
{
    long n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
        if (keep && keep->size() < 5) {
            const size_t start = text.rfind('\n', at);
            keep->push_back(text.substr(start == std::string::npos ? 0 : start + 1, 200));
        }
    }
    return n;
}

// Least-squares slope of a sampled value, per minute.
double Slope(const std::vector<Sample>& s, const std::function<double(const Sample&)>& value)
{
    if (s.size() < 2) return 0;
    double mx = 0, my = 0;
    for (const Sample& x : s) mx += x.minute, my += value(x);
    mx /= double(s.size());
    my /= double(s.size());
    double num = 0, den = 0;
    for (const Sample& x : s) num += (x.minute - mx) * (value(x) - my), den += (x.minute - mx) * (x.minute - mx);
    return den > 0 ? num / den : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    double minutes = 60;
    int sampleSeconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--sample") && i + 1 < argc)
            sampleSeconds = std::max(1, atoi(argv[++i]));
        else
            minutes = atof(argv[i]);
    }
    if (!(minutes > 0)) {
        fprintf(stderr, "usage: soak [MINUTES] [--sample SECONDS]\n");
        return 2;
    }

    ClipSpec spec;
    spec.frames = kClipFrames;
    spec.audioTracks = {2, 2};
    std::string error;
    const std::string clipFile = ClipMaker::Get(spec, &error);
    if (clipFile.empty()) {
        fprintf(stderr, "soak: cannot make the clip: %s\n", error.c_str());
        return 1;
    }
    PlayoutServer::Options o;
    o.outputs = 2;
    o.inputs = 0;
    o.quarnOutput = 2;
    o.frameLogMeasures = false;   // repeats are all the soak reads from the board
    for (const char* id : kClips) o.clips.push_back({id, spec, clipFile});
    PlayoutServer server(o);
    if (!server.Start(error)) {
        fprintf(stderr, "soak: %s\n", error.c_str());
        return 1;
    }
    const pid_t pid = server.Process().Pid();
    printf("soak: %.0f min, server pid %d, 2 outputs 320x180 25p (VDCP on 1, Quarn on 2), %d pollers\n", minutes, pid,
           kPollers);
    printf("%6s %9s %7s %7s %8s %7s %6s %6s %7s %7s %6s %8s\n", "minute", "rss MiB", "threads", "fds", "repeats",
           "answers", "late", "wrong", "clips", "vanish", "churn", "reports");
    fflush(stdout);

    std::vector<std::thread> threads;
    for (int i = 0; i < kPollers; ++i) threads.emplace_back(Poller, server.Port());
    threads.emplace_back(VdcpPlayout, server.Port());
    threads.emplace_back(QuarnPlayout, server.QuarnPort());
    threads.emplace_back(Vanisher, server.Port(), server.QuarnPort());
    threads.emplace_back(Churn, clipFile, server.MediaDir());

    const auto start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(minutes));
    std::vector<Sample> samples;
    uint64_t frameOffsets[2] = {0, 0}, stderrOffset = 0;
    long repeats = 0, reports = 0, exceptions = 0;
    std::vector<std::string> reportLines, repeatsAt;
    bool alive = true;
    for (auto next = start + std::chrono::seconds(sampleSeconds); alive && Clock::now() < end;
         next += std::chrono::seconds(sampleSeconds)) {
        Sample s;
        s.threads = s.fds = LONG_MAX;
        while (Clock::now() < std::min(next, end) && (alive = server.Process().Running())) {
            std::this_thread::sleep_for(200ms);
            const long thr = ProcStatus(pid, "Threads:"), fds = OpenDescriptors(pid);
            if (thr > 0) s.threads = std::min(s.threads, thr), s.threadsPeak = std::max(s.threadsPeak, thr);
            if (fds > 0) s.fds = std::min(s.fds, fds), s.fdsPeak = std::max(s.fdsPeak, fds);
        }
        if (!alive) break;
        for (int out = 0; out < 2; ++out)
            repeats += CountRepeats(ReadNew(server.FrameLogPath(out), frameOffsets[out], kFrameRecord), out, repeatsAt);
        const std::string err = ReadNew(server.Dir() + "/stderr.txt", stderrOffset);
        reports += CountLines(err, "WARNING: ThreadSanitizer", &reportLines) +
                   CountLines(err, "ERROR: AddressSanitizer", &reportLines) + CountLines(err, "runtime error", &reportLines);
        exceptions += CountLines(err, "!!!!! C++ Exception", &reportLines) +
                      CountLines(err, "!!!!! Unknown exception", &reportLines);
        s.minute = std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
        s.rssMiB = double(ProcStatus(pid, "VmRSS:")) / 1024.0;
        if (s.threads == LONG_MAX) s.threads = s.threadsPeak = ProcStatus(pid, "Threads:");
        if (s.fds == LONG_MAX) s.fds = s.fdsPeak = OpenDescriptors(pid);
        samples.push_back(s);
        char thr[24], fds[24];
        snprintf(thr, sizeof(thr), "%ld-%ld", s.threads, s.threadsPeak);
        snprintf(fds, sizeof(fds), "%ld-%ld", s.fds, s.fdsPeak);
        printf("%6.1f %9.1f %7s %7s %8ld %7ld %6ld %6ld %7ld %7ld %6ld %8ld\n", s.minute, s.rssMiB, thr, fds,
               repeats, counters.answers.load(), counters.late.load(), counters.wrong.load(),
               counters.vdcpClips + counters.quarnClips, counters.vanished.load(), counters.churned.load(),
               reports + exceptions);
        fflush(stdout);
    }
    running = false;
    for (std::thread& t : threads) t.join();
    const bool stoppedCleanly = alive && server.Stop();

    // The trend after the first minutes: the first third of the run, at least
    // two minutes, is the server settling (catalogue, caches, pools).
    std::vector<Sample> settled;
    const double settle = std::max(2.0, minutes / 3.0);
    for (const Sample& s : samples)
        if (s.minute >= settle) settled.push_back(s);
    if (settled.size() < 2) settled = samples;
    double rssMin = 1e18, rssMax = 0;
    long thrMin = LONG_MAX, thrMax = 0, fdMin = LONG_MAX, fdMax = 0;
    for (const Sample& s : settled) {
        rssMin = std::min(rssMin, s.rssMiB), rssMax = std::max(rssMax, s.rssMiB);
        thrMin = std::min(thrMin, s.threads), thrMax = std::max(thrMax, s.threadsPeak);
        fdMin = std::min(fdMin, s.fds), fdMax = std::max(fdMax, s.fdsPeak);
    }
    const double slopeRss = Slope(settled, [](const Sample& x) { return x.rssMiB; });
    const double slopeThreads = Slope(settled, [](const Sample& x) { return double(x.threads); });
    const double slopeFds = Slope(settled, [](const Sample& x) { return double(x.fds); });
    // Flat: under 8 MiB (or 5 %) an hour of memory, and under 2 threads or
    // descriptors an hour in the lowest counts of each minute (what comes and
    // goes with clips and clients is not in them; a leak raises them).
    const bool flat = slopeRss * 60 < std::max(8.0, rssMin * 0.05) && slopeThreads * 60 < 2 && slopeFds * 60 < 2;

    const long wrong = counters.wrong.load();
    printf("soak: %zu samples over %.1f min; from minute %.1f on: rss %.1f-%.1f MiB (%+.2f MiB/h), threads %ld-%ld "
           "(%+.2f/h), fds %ld-%ld (%+.2f/h): %s\n",
           samples.size(), samples.empty() ? 0.0 : samples.back().minute, settle, rssMin, rssMax, slopeRss * 60,
           thrMin, thrMax, slopeThreads * 60, fdMin, fdMax, slopeFds * 60, flat ? "flat" : "GROWING");
    printf("soak: repeats on air %ld, wrong answers %ld, late answers %ld of %ld (%.3f%%), clips %ld (VDCP %ld, Quarn %ld), "
           "vanishing clients %ld, files churned %ld\n",
           repeats, wrong, counters.late.load(), counters.answers.load(),
           counters.answers ? 100.0 * double(counters.late) / double(counters.answers) : 0.0,
           counters.vdcpClips + counters.quarnClips, counters.vdcpClips.load(), counters.quarnClips.load(),
           counters.vanished.load(), counters.churned.load());
    printf("soak: sanitizer reports %ld, caught exceptions %ld, server %s\n", reports, exceptions,
           !alive ? "DIED" : stoppedCleanly ? "stopped cleanly" : "did not stop cleanly");
    for (const std::string& n : notes) printf("soak: wrong: %s\n", n.c_str());
    for (const std::string& r : repeatsAt) printf("soak: repeat: %s\n", r.c_str());
    for (const std::string& r : reportLines) printf("soak: report: %s\n", r.c_str());
    const bool pass = alive && stoppedCleanly && repeats == 0 && wrong == 0 && reports == 0 && flat;
    printf("soak: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
