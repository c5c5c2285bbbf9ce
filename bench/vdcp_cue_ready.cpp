// Cue to ready over TCP: the time from sending Cue With Data until Port
// Status Request shows ps1_CueInitDone, for 50 cues at SOM 0 and 50 at SOM
// 10 s of a 1080-line MPEG-2 4:2:2 50 Mb/s clip with four audio tracks, on a
// real-time simulated board. Prints median and 99th percentile in frames
// (40 ms) and milliseconds.
//
// Usage: vdcp_cue_ready [--decoder-threads SETTING] [cues per start mark]   (default 50)
//   --decoder-threads: the server's decoder-threads setting (default: its own)

#include "HdPlayout.h"
#include "fixtures/PlayoutServer.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;
constexpr double kFrameMs = 40.0;
}  // namespace

int main(int argc, char** argv)
{
    std::string threads;
    if (argc > 2 && std::string(argv[1]) == "--decoder-threads") {
        threads = argv[2];
        argc -= 2, argv += 2;
    }
    const int cues = argc > 1 ? atoi(argv[1]) : 50;
    std::unique_ptr<PlayoutServer> started = benchkit::StartHdPlayout(1, false, false, threads);
    if (!started) return 1;
    PlayoutServer& server = *started;
    std::unique_ptr<VDCPClient> c = server.Connect();
    if (c->OpenPort(1).data != std::vector<BYTE>{1} || c->SelectPort(1).kind != VDCPClient::ans_Ack) {
        fprintf(stderr, "cannot open the output\n");
        return 1;
    }
    printf("Cue With Data sent until Port Status shows CueInitDone, %d cues each, idle port, decoder threads %s\n",
           cues, threads.empty() ? "as configured by default" : threads.c_str());
    printf("%10s %8s %14s %14s %14s %14s %8s\n", "SOM", "cues", "median frames", "p99 frames", "median ms", "p99 ms",
           "failed");
    for (int somSeconds : {0, 10}) {
        const std::vector<BYTE> som = VDCPClient::Timecode(0, 0, somSeconds, 0);
        const std::vector<BYTE> dur = VDCPClient::Timecode(0, 0, 5, 0);
        std::vector<double> ms;
        int failed = 0;
        for (int i = 0; i < cues; ++i) {
            c->Stop();
            c->QueryStatus();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto t0 = Clock::now();
            c->CueWithData("HDCLIP01", som, dur, true);
            bool ready = false;
            for (auto deadline = t0 + std::chrono::seconds(10); Clock::now() < deadline;) {
                if (c->QueryStatus().ps1 & ps1_CueInitDone) {
                    ready = true;
                    break;
                }
                // Polled every millisecond: resolution enough, without a
                // busy loop taking the cores the cue needs.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const auto t1 = Clock::now();
            if (ready)
                ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            else
                ++failed;
        }
        printf("%7d s %8zu %14.2f %14.2f %14.1f %14.1f %8d\n", somSeconds, ms.size(),
               benchkit::Percentile(ms, 50) / kFrameMs, benchkit::Percentile(ms, 99) / kFrameMs,
               benchkit::Percentile(ms, 50), benchkit::Percentile(ms, 99), failed);
        fflush(stdout);
    }
    c->Stop();
    return 0;
}
