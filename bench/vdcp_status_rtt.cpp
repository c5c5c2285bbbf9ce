// Port Status Request round trip over TCP: 1, 8 and 32 clients, each polling
// every 20 ms for 10 seconds, while two outputs of the server play a
// 1080-line MPEG-2 4:2:2 50 Mb/s clip (real-time simulated board). Prints the
// median, 99th percentile and worst round trip of each client count.
//
// Usage: vdcp_status_rtt [seconds per client count]   (default 10)

#include "HdPlayout.h"
#include "fixtures/PlayoutServer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
constexpr BYTE kBitmap = 0x7F;

// Keeps both outputs playing: cues the clip again whenever one goes idle.
void KeepPlaying(PlayoutServer& server, std::atomic<bool>& run)
{
    std::unique_ptr<VDCPClient> c = server.Connect();
    const std::vector<BYTE> zero = VDCPClient::Timecode(0, 0, 0, 0);
    for (BYTE port : {BYTE(1), BYTE(2)}) c->OpenPort(port);
    while (run) {
        for (BYTE port : {BYTE(1), BYTE(2)}) {
            c->SelectPort(port);
            BYTE ps1 = c->QueryStatus().ps1;
            if (ps1 & ps1_PlayRecord) continue;
            if (ps1 & ps1_CueInitDone)
                c->Play();
            else if (!(ps1 & ps1_CueInit))
                c->CueWithData("HDCLIP01", zero, zero, true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    std::unique_ptr<PlayoutServer> started = benchkit::StartHdPlayout(2, false);
    if (!started) return 1;
    PlayoutServer& server = *started;
    std::atomic<bool> keep{true};
    std::thread keeper(KeepPlaying, std::ref(server), std::ref(keep));
    std::this_thread::sleep_for(std::chrono::seconds(3));   // both outputs on air

    printf("Port Status Request (bitmap 0x%02X) round trip, each client every %lld ms for %d s, two outputs playing\n",
           kBitmap, (long long)kPollPeriod.count(), seconds);
    printf("%8s %10s %12s %12s %12s %8s\n", "clients", "requests", "median ms", "p99 ms", "max ms", "failed");
    for (int clients : {1, 8, 32}) {
        std::mutex mx;   // guards all and failed
        std::vector<double> all;
        int failed = 0;
        // Every client is connected and answered once before the clock runs:
        // the round trip of a steady connection is what is measured.
        std::vector<std::unique_ptr<VDCPClient>> conns;
        for (int i = 0; i < clients; ++i) {
            conns.push_back(server.Connect());
            if (conns.back()->PortStatus(kBitmap).kind != VDCPClient::ans_Reply) {
                fprintf(stderr, "client %d: no answer: %s\n", i, conns.back()->Error().c_str());
                return 1;
            }
        }
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        for (int i = 0; i < clients; ++i) {
            VDCPClient* c = conns[size_t(i)].get();
            // Spread over the period, as independent automation systems would be.
            const auto first = start + kPollPeriod * i / clients;
            threads.emplace_back([&, c, first] {
                std::vector<double> mine;
                int bad = 0;
                for (auto next = first; next < end; next += kPollPeriod) {
                    std::this_thread::sleep_until(next);
                    const auto t0 = Clock::now();
                    VDCPClient::Answer a = c->PortStatus(kBitmap);
                    const auto t1 = Clock::now();
                    if (a.kind != VDCPClient::ans_Reply) {
                        ++bad;
                        continue;
                    }
                    mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                }
                std::lock_guard<std::mutex> lk(mx);
                all.insert(all.end(), mine.begin(), mine.end());
                failed += bad;
            });
        }
        for (std::thread& t : threads) t.join();
        printf("%8d %10zu %12.3f %12.3f %12.3f %8d\n", clients, all.size(), benchkit::Percentile(all, 50),
               benchkit::Percentile(all, 99), benchkit::Percentile(all, 100), failed);
        fflush(stdout);
    }
    keep = false;
    keeper.join();
    return 0;
}
