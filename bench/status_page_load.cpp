// What the status page costs the automation: the Port Status Request round
// trip of 32 VDCP clients (each every 20 ms) while two 1080i outputs play,
// first alone, then while ten HTTP clients each poll /status and
// /thumbnail/1.jpg every 100 ms, then alone again. Prints each phase's
// median, 99th percentile and worst round trip, the HTTP answers' own times,
// the change of the 99th percentile against the two quiet phases, and the
// repeats the outputs counted over the whole run.
//
// Usage: status_page_load [--plain-clients] [seconds per phase]   (default 10)
//   --plain-clients: the VDCP client threads keep the scheduler's default
//   time slice (see MeasureStatusRtt)

#include "HdPlayout.h"
#include "fixtures/PlayoutServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kVdcpPeriod = std::chrono::milliseconds(20);
constexpr auto kHttpPeriod = std::chrono::milliseconds(100);
constexpr int kVdcpClients = 32;
constexpr int kHttpClients = 10;
constexpr BYTE kBitmap = 0x7F;

// Sum of the repeats every output counted so far; -1 when /metrics does not answer.
long Repeats(int port)
{
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/metrics");
    if (!r || r->status != 200) return -1;
    long sum = 0;
    static const std::regex line(R"(zezeruviv_repeats_total\{[^}]*\} (\d+))");
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), line), end; it != end; ++it)
        sum += std::stol((*it)[1]);
    return sum;
}

struct Phase {
    const char* name;
    benchkit::StatusRtt rtt;
};

void Print(const Phase& p)
{
    printf("%-28s %10zu %12.3f %12.3f %12.3f %8d\n", p.name, p.rtt.ms.size(), benchkit::Percentile(p.rtt.ms, 50),
           benchkit::Percentile(p.rtt.ms, 99), benchkit::Percentile(p.rtt.ms, 100), p.rtt.failed);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool plain = argc > 1 && std::string(argv[1]) == "--plain-clients";
    if (plain) --argc, ++argv;
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    std::unique_ptr<PlayoutServer> started = benchkit::StartHdPlayout(2, false, true);
    if (!started) return 1;
    PlayoutServer& server = *started;
    const int http = server.HttpPort();
    std::atomic<bool> keep{true};
    std::thread keeper(benchkit::KeepPlaying, std::ref(server), std::ref(keep));
    std::this_thread::sleep_for(std::chrono::seconds(3));   // both outputs on air
    const long repeatsBefore = Repeats(http);

    printf("Port Status Request (bitmap 0x%02X) round trip, %d clients each every %lld ms, %d s a phase, two "
           "1080i outputs playing, %s client threads\n",
           kBitmap, kVdcpClients, (long long)kVdcpPeriod.count(), seconds, plain ? "plain" : "short-slice");
    printf("%-28s %10s %12s %12s %12s %8s\n", "phase", "requests", "median ms", "p99 ms", "max ms", "failed");

    Phase quiet1{"no HTTP clients", benchkit::MeasureStatusRtt(server, kVdcpClients, kVdcpPeriod, seconds, kBitmap, !plain)};
    if (!quiet1.rtt.ok) return 1;
    Print(quiet1);

    std::atomic<bool> polling{true};
    std::mutex mx;   // guards httpMs and httpFailed
    std::vector<double> httpMs;
    int httpFailed = 0;
    std::vector<std::thread> pollers;
    const auto start = Clock::now();
    for (int i = 0; i < kHttpClients; ++i) {
        pollers.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", http);
            c.set_read_timeout(10);
            c.set_keep_alive(true);   // as a browser polling the page does
            c.set_tcp_nodelay(true);
            std::vector<double> mine;
            int bad = 0;
            for (auto next = start + kHttpPeriod * i / kHttpClients; polling; next += kHttpPeriod) {
                std::this_thread::sleep_until(next);
                for (const char* path : {"/status", "/thumbnail/1.jpg"}) {
                    const auto t0 = Clock::now();
                    auto r = c.Get(path);
                    const auto t1 = Clock::now();
                    if (!r || r->status != 200)
                        ++bad;
                    else
                        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                }
            }
            std::lock_guard<std::mutex> lk(mx);
            httpMs.insert(httpMs.end(), mine.begin(), mine.end());
            httpFailed += bad;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));   // the pollers at their pace
    Phase loaded{"10 HTTP clients polling", benchkit::MeasureStatusRtt(server, kVdcpClients, kVdcpPeriod, seconds, kBitmap, !plain)};
    polling = false;
    for (std::thread& t : pollers) t.join();
    if (!loaded.rtt.ok) return 1;
    Print(loaded);

    Phase quiet2{"no HTTP clients, again", benchkit::MeasureStatusRtt(server, kVdcpClients, kVdcpPeriod, seconds, kBitmap, !plain)};
    if (!quiet2.rtt.ok) return 1;
    Print(quiet2);
    const long repeatsAfter = Repeats(http);

    const double quietP99 = (benchkit::Percentile(quiet1.rtt.ms, 99) + benchkit::Percentile(quiet2.rtt.ms, 99)) / 2;
    const double loadedP99 = benchkit::Percentile(loaded.rtt.ms, 99);
    printf("\nHTTP answers (/status and /thumbnail/1.jpg): %zu, median %.3f ms, p99 %.3f ms, max %.3f ms, failed %d\n",
           httpMs.size(), benchkit::Percentile(httpMs, 50), benchkit::Percentile(httpMs, 99),
           benchkit::Percentile(httpMs, 100), httpFailed);
    printf("p99 with HTTP clients against the quiet phases' mean: %.3f ms vs %.3f ms (%+.1f %%)\n", loadedP99, quietP99,
           100.0 * (loadedP99 - quietP99) / quietP99);
    printf("repeats counted by the outputs during the run: %ld\n",
           repeatsBefore >= 0 && repeatsAfter >= 0 ? repeatsAfter - repeatsBefore : -1L);
    keep = false;
    keeper.join();
    return 0;
}
