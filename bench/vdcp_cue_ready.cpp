// Cue to ready over TCP: the time from sending Cue With Data until Port
// Status Request shows ps1_CueInitDone, on a real-time simulated board with
// 1080i outputs. Each clip is cued at SOM 0 (and at 10 s where it is that
// long), every cue once without and once after a Prepare ID to Play of the
// clip (sent while the port was stopped, a moment before the cue, as an
// automation prepares the next clips of its list). Clips: the 1080-line
// MPEG-2 4:2:2 50 Mb/s long-GOP clip with four audio tracks (XDCAM HD422
// 1080i), and the playable sample clips beside the repository (AVC-Intra
// 1080i, IMX50). Every row runs warm (the clip's file in the page cache, as
// a clip played a moment ago) and cold (the file's cached pages dropped
// before each Prepare or cue, as a clip not read since long, or on a
// network store). Prints median and 99th percentile in frames (40 ms) and
// milliseconds, and how many prepared cues took the prepared file.
//
// Usage: vdcp_cue_ready [--decoder-threads SETTING] [cues per row]   (default 50)
//   --decoder-threads: the server's decoder-threads setting (default: its own)

#include "HdPlayout.h"
#include "fixtures/MediaSamples.h"
#include "fixtures/PlayoutServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;
constexpr double kFrameMs = 40.0;
// Between a Prepare and its cue: an automation prepares clips well ahead.
constexpr auto kPrepareLead = std::chrono::milliseconds(500);

struct BenchClip {
    const char* id;
    std::string path;
    std::vector<int> somSeconds;
};

// Drops the page cache's copy of `path`, as if it had not been read for long.
void MakeCold(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

size_t Count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}
}  // namespace

int main(int argc, char** argv)
{
    std::string threads;
    if (argc > 2 && std::string(argv[1]) == "--decoder-threads") {
        threads = argv[2];
        argc -= 2, argv += 2;
    }
    const int cues = argc > 1 ? atoi(argv[1]) : 50;

    std::vector<BenchClip> clips = {{"HDCLIP01", benchkit::MakeHdClip(20), {0, 10}}};
    if (clips[0].path.empty()) {
        fprintf(stderr, "cannot make the clip\n");
        return 1;
    }
    const std::string samples = MediaSamplesDir();
    for (const auto& [id, file] : {std::pair<const char*, const char*>{"AVCI1080", "avci-1080i-1f-openheader.mxf"},
                                   {"IMX50PAL", "d10-imx50-pal-2f-4pcm.mxf"}}) {
        const std::string path = samples + "/" + file;
        if (!samples.empty() && std::filesystem::exists(path)) clips.push_back({id, path, {0}});
    }
    PlayoutServer::Options o = benchkit::HdOptions(1, false, false);
    o.decoderThreads = threads;
    for (const BenchClip& c : clips) o.clips.push_back({c.id, ClipSpec(), c.path});
    PlayoutServer server(o);
    std::string err;
    if (!server.Start(err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return 1;
    }
    std::unique_ptr<VDCPClient> c = server.Connect();
    if (c->OpenPort(1).data != std::vector<BYTE>{1} || c->SelectPort(1).kind != VDCPClient::ans_Ack) {
        fprintf(stderr, "cannot open the output\n");
        return 1;
    }
    printf("Cue With Data sent until Port Status shows CueInitDone, %d cues each, idle port, decoder threads %s\n",
           cues, threads.empty() ? "as configured by default" : threads.c_str());
    printf("%-9s %5s %5s %9s %6s %14s %14s %10s %10s %7s %9s\n", "clip", "SOM", "file", "prepared", "cues", "median frames",
           "p99 frames", "median ms", "p99 ms", "failed", "took it");
    for (const BenchClip& clip : clips) {
        for (int somSeconds : clip.somSeconds) {
            for (bool cold : {false, true}) {
                for (bool prepare : {false, true}) {
                    const std::vector<BYTE> som = VDCPClient::Timecode(0, 0, somSeconds, 0);
                    const std::vector<BYTE> dur = VDCPClient::Timecode(0, 0, 0, 0);
                    const size_t tookBefore = Count(server.LogText(), "was prepared: cued without a new open");
                    std::vector<double> ms;
                    int failed = 0;
                    for (int i = 0; i < cues; ++i) {
                        c->Stop();
                        c->QueryStatus();
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        if (cold) MakeCold(clip.path);
                        if (prepare) {
                            c->PrepareId(clip.id, true);
                            std::this_thread::sleep_for(kPrepareLead);
                        }
                        const auto t0 = Clock::now();
                        c->CueWithData(clip.id, som, dur, true);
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
                    // The server writes its log on a thread of its own.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    const size_t took = Count(server.LogText(), "was prepared: cued without a new open") - tookBefore;
                    printf("%-9s %3d s %5s %9s %6zu %14.2f %14.2f %10.1f %10.1f %7d %9zu\n", clip.id, somSeconds,
                           cold ? "cold" : "warm", prepare ? "yes" : "no", ms.size(), benchkit::Percentile(ms, 50) / kFrameMs,
                           benchkit::Percentile(ms, 99) / kFrameMs, benchkit::Percentile(ms, 50),
                           benchkit::Percentile(ms, 99), failed, took);
                    fflush(stdout);
                }
            }
        }
    }
    c->Stop();
    return 0;
}
