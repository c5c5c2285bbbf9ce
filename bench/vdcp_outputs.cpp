// How many outputs the server plays at once: N outputs of a real-time
// simulated board, each playing a 1080-line 25 fps MPEG-2 4:2:2 50 Mb/s clip
// with four audio tracks back to back (the next cue pre-rolled on the other
// playhead, switched with Play before the end), driven over VDCP like an
// automation system does. A trial passes when the board's as-run logs show
// no repeated picture in its measured window. Beside it, the ceiling of the
// same run: the ffmpeg program's single-thread decode rate of the clip
// divided by 25, times the cores.
//
// Usage: vdcp_outputs [seconds per trial] [first N]   (defaults 60, 80 % of the ceiling)
// The count is then bisected between the largest that played and the
// smallest that did not.

#include "HdPlayout.h"
#include "fixtures/FrameLog.h"
#include "fixtures/PlayoutServer.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClipSeconds = 20;
constexpr int kSwitchBeforeEnd = 12;   // frames: Play for the next clip this close to the end
// The window starts once every output has switched clips once: starting all
// of them in the same second first-touches each output's picture memory at
// once (about 350 MiB each), which is counted apart.
constexpr auto kWarmUp = std::chrono::seconds(kClipSeconds + 5);

struct Trial {
    bool started = false;
    long repeats = 0;
    double firstRepeat = 0, lastRepeat = 0;   // s into the window
    long startRepeats = 0;   // before the window: every output started at once, the memory touched first
    long periods = 0;
    int missed = 0;        // an output found not playing: its switch was missed
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double rssMiB = 0;     // the server's resident memory at the end of the window
};

const std::vector<BYTE> kZero = VDCPClient::Timecode(0, 0, 0, 0);

Trial RunTrial(int outputs, int seconds)
{
    Trial t;
    std::unique_ptr<PlayoutServer> started = benchkit::StartHdPlayout(outputs, true);
    if (!started) return t;
    PlayoutServer& server = *started;
    std::unique_ptr<VDCPClient> c = server.Connect();
    auto cueNext = [&] { c->CueWithData("HDCLIP01", kZero, kZero, true); };
    for (int p = 1; p <= outputs; ++p) {
        c->OpenPort(BYTE(p));
        c->SelectPort(BYTE(p));
        c->CueWithData("HDCLIP01", kZero, kZero, true);
    }
    for (int p = 1; p <= outputs; ++p) {
        c->SelectPort(BYTE(p));
        for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
            if (c->QueryStatus().ps1 & ps1_CueInitDone) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        c->Play();
        cueNext();   // pre-rolled on the other head
    }
    auto keepPlaying = [&](Clock::time_point until) {
        while (Clock::now() < until) {
            for (int p = 1; p <= outputs; ++p) {
                c->SelectPort(BYTE(p));
                // A missed switch leaves the port idle, and a clip cued on it
                // since stands as a still until played.
                if (benchkit::BackToBackTurn(*c, c->QueryStatus().ps1, kSwitchBeforeEnd, cueNext) ==
                    benchkit::BackToBack::Missed)
                    ++t.missed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    };
    keepPlaying(Clock::now() + kWarmUp);

    std::vector<size_t> from;
    for (int p = 0; p < outputs; ++p) from.push_back(ReadFrameLog(server.FrameLogPath(p)).size());
    const pid_t pid = server.Process().Pid();
    const double cpu0 = benchkit::ProcessCpuSeconds(pid);
    const auto t0 = Clock::now();
    t.missed = 0;
    keepPlaying(t0 + std::chrono::seconds(seconds));
    t.cpuSeconds = benchkit::ProcessCpuSeconds(pid) - cpu0;
    t.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    t.rssMiB = benchkit::ResidentMiB(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));   // the logs are written out once a second
    const long window = long(t.wallSeconds * 25);
    for (int p = 0; p < outputs; ++p) {
        std::vector<FrameRecord> recs = ReadFrameLog(server.FrameLogPath(p));
        for (size_t i = from[size_t(p)]; i < recs.size() && long(i - from[size_t(p)]) < window; ++i) {
            ++t.periods;
            if (recs[i].Repeat()) {
                ++t.repeats;
                const double at = double(i - from[size_t(p)]) / 25.0;
                if (t.repeats == 1 || at < t.firstRepeat) t.firstRepeat = at;
                t.lastRepeat = std::max(t.lastRepeat, at);
            }
        }
        for (size_t i = 0; i < from[size_t(p)] && i < recs.size(); ++i)
            if (recs[i].Repeat()) ++t.startRepeats;
    }
    t.started = true;
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    std::string clip = benchkit::MakeHdClip(kClipSeconds);
    if (clip.empty()) {
        fprintf(stderr, "cannot make the clip\n");
        return 1;
    }
    const int frames = kClipSeconds * 25;
    rusage ru{};
    const auto f0 = Clock::now();
    int rc = benchkit::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", clip, "-an", "-f",
                            "null", "-"},
                           &ru);
    const double fwall = std::chrono::duration<double>(Clock::now() - f0).count();
    if (rc != 0) {
        fprintf(stderr, "the ffmpeg program failed (%d)\n", rc);
        return 1;
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const double decodeFps = frames / fwall;
    const double ceiling = decodeFps / 25.0 * double(cores);
    printf("ffmpeg -threads 1 decode: %.1f frames/s (%.2f ms CPU a frame); %ld cores; ceiling %.2f outputs\n",
           decodeFps, benchkit::CpuSeconds(ru) * 1000 / frames, cores, ceiling);
    // The same work done by the ffmpeg program in real time: several copies at
    // once, each paced at 25 frames a second (-re), decoding with one thread,
    // converting the pictures to UYVY and the sound too. On a virtual machine
    // a paced stream costs more than the flat-out rate the ceiling counts
    // (the streams share caches and memory, and every sleep and wake-up is
    // dear); this is the cost any player pays here, shown beside the server's.
    {
        const int copies = int(cores) * 4;
        std::vector<pid_t> pids;
        const auto p0 = Clock::now();
        for (int k = 0; k < copies; ++k)
            pids.push_back(benchkit::Start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-threads", "1", "-i",
                                            clip, "-map", "0", "-pix_fmt", "uyvy422", "-f", "null", "-"}));
        double cpu = 0;
        bool ok = true;
        for (pid_t p : pids) {
            rusage pr{};
            ok = benchkit::Wait(p, &pr) == 0 && ok;
            cpu += benchkit::CpuSeconds(pr);
        }
        const double pwall = std::chrono::duration<double>(Clock::now() - p0).count();
        if (ok) {
            const double share = 100.0 * cpu / copies / pwall;
            printf("ffmpeg -re -threads 1, %d at once, decode + UYVY + audio: %.1f %% of a core each; "
                   "the cores at that cost: %.1f outputs (%.0f %% of the ceiling)\n",
                   copies, share, 100.0 * double(cores) / share, 100.0 * 100.0 * double(cores) / share / ceiling);
        } else {
            printf("ffmpeg -re: failed\n");
        }
    }
    printf("%8s %10s %9s %8s %14s %16s %12s %12s\n", "outputs", "periods", "repeats", "missed", "server CPU %",
           "CPU % / output", "MiB / output", "at start");
    fflush(stdout);

    // Bisection between a count known to play (lo) and one known not to
    // (hi), starting at 80 % of the ceiling.
    int lo = 0, hi = int(std::ceil(ceiling)) + 1;
    int n = argc > 2 ? atoi(argv[2]) : std::max(1, int(std::floor(ceiling * 0.8)));
    int best = 0;
    while (n > lo && n < hi) {
        Trial t = RunTrial(n, seconds);
        if (!t.started) return 1;
        const double cpuPct = 100.0 * t.cpuSeconds / t.wallSeconds;
        printf("%8d %10ld %9ld %8d %14.1f %16.1f %12.1f %12ld", n, t.periods, t.repeats, t.missed, cpuPct, cpuPct / n,
               t.rssMiB / n, t.startRepeats);
        if (t.repeats) printf("   (repeats from %.1f s to %.1f s)", t.firstRepeat, t.lastRepeat);
        printf("\n");
        fflush(stdout);
        if (t.repeats == 0 && t.missed == 0) {
            lo = n;
            best = n;
        } else {
            hi = n;
        }
        n = lo + (hi - lo) / 2;
    }
    printf("outputs played with no repeat: %d, ceiling %.2f: %.0f %% of the ceiling\n", best, ceiling,
           ceiling > 0 ? 100.0 * best / ceiling : 0.0);
    return 0;
}
