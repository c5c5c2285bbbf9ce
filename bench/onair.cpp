// What goes on air while the server's standard error stalls. N outputs
// (default 2) of a real-time simulated board at 1080i25 play XDCAM HD422-like
// clips (MPEG-2 4:2:2 50 Mb/s, four PCM tracks) of 1 and 2 seconds back to
// back over VDCP, one automation connection per output (the next clip cued
// on the other playhead while the current one plays, switched with Play just
// before its end), while 32 more clients poll Port Status every 20 ms. The
// run is made twice: once with the server's standard error read as fast as
// it comes, once read at 1 KiB/s, as a stalled journal reads it.
//
// Prints for each: the repeated pictures of the measured window (from the
// simulated board's frame log), the device loops' lateness p99.9 and worst
// (from /metrics, zezeruviv_output_lateness_seconds; "n/a" when the server
// does not export it), the Port Status round trip p99, and how many log lines
// the server dropped. Target: 0 repeats.
//
// Usage: onair [outputs] [seconds per run]   (defaults 2 and 40)

#include "HdPlayout.h"
#include "fixtures/FrameLog.h"
#include "fixtures/PlayoutServer.h"
#include "shell/Utility.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kClipIds[2] = {"ONAIR1", "ONAIR2"};   // 1 s and 2 s
constexpr int kSwitchBeforeEnd = 12;                   // frames: Play for the next clip this close to the end
constexpr auto kDrivePeriod = std::chrono::milliseconds(20);
constexpr auto kWarmUp = std::chrono::seconds(5);      // every output switched a few times before the window
constexpr int kPollers = 32;
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
constexpr BYTE kBitmap = 0x7F;
constexpr size_t kSlowSinkBytesPerSecond = 1024;
const std::vector<BYTE> kZero = VDCPClient::Timecode(0, 0, 0, 0);

// The reading end of the server's standard error: a named pipe in place of
// the file the server's standard error is written to, read as fast as data
// comes (rate 0) or `rate` bytes a second.
class StderrSink {
public:
    StderrSink(const std::string& fifo, size_t rate) : path(fifo), rate(rate)
    {
        ok = mkfifo(path.c_str(), 0600) == 0;
        if (ok) reader = std::thread(&StderrSink::Run, this);
    }
    ~StderrSink() { Stop(); }
    bool Ok() const { return ok; }
    // Once the server has ended.
    void Stop()
    {
        stop = true;
        if (reader.joinable()) reader.join();
    }
    size_t Bytes() const { return bytes; }

private:
    void Run()
    {
        // Non-blocking open: the server may never come to open its end.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return;
        std::vector<char> buf(65536);
        auto next = Clock::now();
        while (!stop) {
            if (rate && Clock::now() < next) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(fd, buf.data(), rate ? std::min(rate, buf.size()) : buf.size());
            if (n <= 0) {
                // No writer (yet or any more).
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            bytes += size_t(n);
            if (rate) next += std::chrono::microseconds(1000000LL * n / long(rate));
            if (next < Clock::now() - std::chrono::seconds(1)) next = Clock::now();
        }
        close(fd);
    }

    std::string path;
    size_t rate;
    bool ok = false;
    std::atomic<bool> stop{false};
    std::atomic<size_t> bytes{0};
    std::thread reader;
};

// The lateness histogram of every output summed: upper bound (seconds,
// +Inf as infinity) -> cumulative count. Empty when /metrics has none.
using Histogram = std::map<double, double>;

Histogram ReadLateness(int httpPort)
{
    Histogram h;
    httplib::Client c("127.0.0.1", httpPort);
    auto r = c.Get("/metrics");
    if (!r || r->status != 200) return h;
    static const std::regex line(R"(zezeruviv_output_lateness_seconds_bucket\{([^}]*)\} ([0-9.eE+-]+))");
    static const std::regex le(R"(le="([^"]*)\")");
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), line), end; it != end; ++it) {
        const std::string labels = (*it)[1];
        std::smatch m;
        if (!std::regex_search(labels, m, le)) continue;
        const double bound = m[1] == "+Inf" ? INFINITY : std::stod(m[1]);
        h[bound] += std::stod((*it)[2]);
    }
    return h;
}

// The upper bound of the bucket that holds quantile q of the counts between
// two readings; NaN when nothing was counted.
double Quantile(const Histogram& before, const Histogram& after, double q)
{
    const double total = after.empty() ? 0 : after.rbegin()->second - (before.empty() ? 0 : before.rbegin()->second);
    if (total <= 0) return NAN;
    for (const auto& [bound, count] : after) {
        auto b = before.find(bound);
        const double inWindow = count - (b == before.end() ? 0 : b->second);
        if (inWindow >= q * total) return bound;
    }
    return INFINITY;
}

std::string Ms(double seconds)
{
    if (std::isnan(seconds)) return "n/a";
    if (std::isinf(seconds)) return "> last bucket";
    char buf[32];
    snprintf(buf, sizeof(buf), "<= %.1f", seconds * 1000);
    return buf;
}

// One automation connection driving one output: clips back to back.
struct Driver {
    std::atomic<int> missed{0};
    std::atomic<int> switches{0};

    void Run(PlayoutServer& server, BYTE port, std::atomic<bool>& run)
    {
        std::unique_ptr<VDCPClient> c = server.Connect();
        c->OpenPort(port);
        c->SelectPort(port);
        int next = int(port) % 2;
        auto cueNext = [&] { c->CueWithData(kClipIds[next++ % 2], kZero, kZero, true); };
        cueNext();
        for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
            if (c->QueryStatus().ps1 & ps1_CueInitDone) break;
            std::this_thread::sleep_for(kDrivePeriod);
        }
        c->Play();
        cueNext();
        while (run) {
            std::this_thread::sleep_for(kDrivePeriod);
            switch (benchkit::BackToBackTurn(*c, c->QueryStatus().ps1, kSwitchBeforeEnd, cueNext)) {
            case benchkit::BackToBack::Missed: ++missed; break;   // the port went idle
            case benchkit::BackToBack::Switched: ++switches; break;
            case benchkit::BackToBack::Playing: break;
            }
        }
        c->Stop();
    }
};

struct Result {
    bool ok = false;
    long periods = 0, repeats = 0;
    int missed = 0, switches = 0;
    double latenessP999 = NAN, latenessWorst = NAN;   // s
    double statusP99 = 0;                             // ms
    size_t statusAnswers = 0;
    int statusFailed = 0;
    long dropped = 0;             // log lines the server dropped, from its log
    size_t stderrBytes = 0;
};

Result RunOnce(int outputs, int seconds, size_t sinkRate, const std::string& clip1, const std::string& clip2)
{
    Result res;
    PlayoutServer::Options o = benchkit::HdOptions(outputs, true, true);
    o.clips = {{kClipIds[0], ClipSpec(), clip1}, {kClipIds[1], ClipSpec(), clip2}};
    auto server = std::make_unique<PlayoutServer>(o);
    StderrSink sink(server->Dir() + "/stderr.txt", sinkRate);
    if (!sink.Ok()) {
        fprintf(stderr, "cannot make the standard error pipe\n");
        return res;
    }
    std::string err;
    if (!server->Start(err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return res;
    }

    std::atomic<bool> run{true};
    std::vector<std::unique_ptr<Driver>> drivers;
    std::vector<std::thread> threads;
    for (int p = 1; p <= outputs; ++p) {
        drivers.push_back(std::make_unique<Driver>());
        threads.emplace_back(&Driver::Run, drivers.back().get(), std::ref(*server), BYTE(p), std::ref(run));
    }
    std::this_thread::sleep_for(kWarmUp);

    std::vector<size_t> from;
    for (int p = 0; p < outputs; ++p) from.push_back(ReadFrameLog(server->FrameLogPath(p)).size());
    for (auto& d : drivers) d->missed = 0, d->switches = 0;
    const Histogram before = ReadLateness(server->HttpPort());
    const auto t0 = Clock::now();
    benchkit::StatusRtt rtt = benchkit::MeasureStatusRtt(*server, kPollers, kPollPeriod, seconds, kBitmap, true);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const Histogram after = ReadLateness(server->HttpPort());
    for (auto& d : drivers) res.missed += d->missed, res.switches += d->switches;
    run = false;
    for (std::thread& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));   // the frame logs are written out once a second

    const long window = long(wall * 25);
    for (int p = 0; p < outputs; ++p) {
        std::vector<FrameRecord> recs = ReadFrameLog(server->FrameLogPath(p));
        for (size_t i = from[size_t(p)]; i < recs.size() && long(i - from[size_t(p)]) < window; ++i) {
            ++res.periods;
            if (recs[i].Repeat()) ++res.repeats;
        }
    }
    res.latenessP999 = Quantile(before, after, 0.999);
    res.latenessWorst = Quantile(before, after, 1.0);
    res.statusP99 = benchkit::Percentile(rtt.ms, 99);
    res.statusAnswers = rtt.ms.size();
    res.statusFailed = rtt.failed;

    server->Stop();
    sink.Stop();
    res.stderrBytes = sink.Bytes();
    static const std::regex dropped(R"(WARN : (\d+) log lines dropped)");
    const std::string log = server->LogText();
    for (std::sregex_iterator it(log.begin(), log.end(), dropped), end; it != end; ++it)
        res.dropped += std::stol((*it)[1]);
    res.ok = rtt.ok;
    return res;
}

}  // namespace

int main(int argc, char** argv)
{
    const int outputs = argc > 1 ? std::max(1, atoi(argv[1])) : 2;
    const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 40;
    const std::string clip1 = benchkit::MakeHdClip(1), clip2 = benchkit::MakeHdClip(2);
    if (clip1.empty() || clip2.empty()) {
        fprintf(stderr, "cannot make the clips\n");
        return 1;
    }
    printf("%d outputs 1080i25 playing 1 s and 2 s MPEG-2 4:2:2 clips back to back, %d clients polling Port Status "
           "every %lld ms, %d s measured a run\n",
           outputs, kPollers, static_cast<long long>(kPollPeriod.count()), seconds);
    printf("%-22s %8s %18s %8s %9s %16s %16s %14s %12s %14s\n", "server's stderr", "periods", "repeats (target 0)",
           "missed", "switches", "lateness p99.9", "lateness worst", "status p99 ms", "log dropped", "stderr bytes");
    fflush(stdout);
    bool allOk = true;
    for (size_t rate : {size_t(0), kSlowSinkBytesPerSecond}) {
        Result r = RunOnce(outputs, seconds, rate, clip1, clip2);
        const char* name = rate ? "read at 1 KiB/s" : "read as it comes";
        if (!r.ok) {
            printf("%-22s failed\n", name);
            allOk = false;
            continue;
        }
        const std::string p999 = std::isnan(r.latenessP999) ? "n/a" : Ms(r.latenessP999) + " ms";
        const std::string worst = std::isnan(r.latenessWorst) ? "n/a" : Ms(r.latenessWorst) + " ms";
        printf("%-22s %8ld %18ld %8d %9d %16s %16s %14.2f %12ld %14zu\n", name, r.periods, r.repeats, r.missed,
               r.switches, p999.c_str(), worst.c_str(), r.statusP99, r.dropped, r.stderrBytes);
        if (std::isnan(r.latenessP999)) printf("  lateness: n/a (the server exports no zezeruviv_output_lateness_seconds)\n");
        if (r.statusFailed) printf("  %d Port Status requests unanswered\n", r.statusFailed);
        fflush(stdout);
    }
    return allOk ? 0 : 1;
}
