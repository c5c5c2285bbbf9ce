// Port Status Request round trip over TCP: 1, 8 and 32 clients, each polling
// every 20 ms for 10 seconds, while two outputs of the server play a
// 1080-line MPEG-2 4:2:2 50 Mb/s clip (real-time simulated board). Prints the
// median, 99th percentile and worst round trip of each client count, then
// the same with every core kept awake (CoreWaker.h).
//
// Usage: vdcp_status_rtt [--plain-clients] [seconds per client count]   (default 10)
//   --plain-clients: the client threads keep the scheduler's default time
//   slice (see MeasureStatusRtt)

#include "CoreWaker.h"
#include "HdPlayout.h"
#include "fixtures/PlayoutServer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(20);
constexpr BYTE kBitmap = 0x7F;

}  // namespace

int main(int argc, char** argv)
{
    const bool plain = argc > 1 && std::string(argv[1]) == "--plain-clients";
    if (plain) --argc, ++argv;
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    std::unique_ptr<PlayoutServer> started = benchkit::StartHdPlayout(2, false);
    if (!started) return 1;
    PlayoutServer& server = *started;
    std::atomic<bool> keep{true};
    std::thread keeper(benchkit::KeepPlaying, std::ref(server), std::ref(keep));
    std::this_thread::sleep_for(std::chrono::seconds(3));   // both outputs on air

    printf("Port Status Request (bitmap 0x%02X) round trip, each client every %lld ms for %d s, two outputs playing, "
           "%s client threads\n",
           kBitmap, (long long)kPollPeriod.count(), seconds, plain ? "plain" : "short-slice");
    printf("%8s %10s %12s %12s %12s %8s  %s\n", "clients", "requests", "median ms", "p99 ms", "max ms", "failed",
           "cores");
    int rc = 0;
    for (bool awake : {false, true}) {
        std::unique_ptr<benchkit::CoreWaker> waker;
        if (awake) waker = std::make_unique<benchkit::CoreWaker>();
        for (int clients : {1, 8, 32}) {
            const benchkit::StatusRtt r =
                benchkit::MeasureStatusRtt(server, clients, kPollPeriod, seconds, kBitmap, !plain);
            if (!r.ok) {
                rc = 1;
                break;
            }
            const std::vector<double>& all = r.ms;
            printf("%8d %10zu %12.3f %12.3f %12.3f %8d  %s\n", clients, all.size(), benchkit::Percentile(all, 50),
                   benchkit::Percentile(all, 99), benchkit::Percentile(all, 100), r.failed,
                   awake ? "kept awake" : "as they are");
            fflush(stdout);
        }
        if (rc) break;
    }
    // The keeper is stopped and joined on every way out.
    keep = false;
    keeper.join();
    return rc;
}
