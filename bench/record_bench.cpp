// Recording benchmark: a 1080i25 recording of a loopback feed.
//
// On a real-time simulated board with loopback, output 1 plays the
// benchmark clip (1080i25 MPEG-2 4:2:2 50 Mb/s, four PCM tracks) while the
// port on input 1 records what it puts on air, as the server's ports do:
// Record Init, Record, and the recording ends by itself after its duration.
// Prints:
//  - encode speed: the frame period over the encoder thread's mean time per
//    frame (times real time; below 1 the queue fills and frames drop),
//  - frames dropped (target 0),
//  - CPU per recorded frame: the process's CPU time while recording less
//    that of the same span of playout and loopback without a recording,
//  - latency from Record to the first captured frame and to the first
//    frame on disk.
//
// Usage: record_bench [seconds, default 60] [folder, default a new one under /tmp]
#include "BenchKit.h"
#include "board/SimBoard.h"
#include "vdcp/VDCPSignalPort.h"
#include "shell/Log.h"
#include "shell/TimecodeRule.h"
#include "shell/Utility.h"
#include "fixtures/TempDir.h"

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double SelfCpu()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return benchkit::CpuSeconds(r);
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    std::string folder;
    if (argc > 2) {
        folder = argv[2];
    } else {
        char tmpl[] = "/tmp/zz-record-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 1;
        }
        folder = tmpl;
    }
    const std::string clip = benchkit::MakeHdClip(seconds + 15);
    if (clip.empty()) {
        fprintf(stderr, "cannot make the clip\n");
        return 1;
    }
    logDirectory = folder;
    av_log_set_level(AV_LOG_QUIET);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDERR_FILENO);

    SimBoardConfig c;
    c.outputs = 1;
    c.inputs = 1;
    c.width = 1920;
    c.height = 1080;
    c.field = V4L2_FIELD_INTERLACED;
    c.loopback = true;
    auto board = std::make_shared<SimBoard>(c);
    ScopedBoard scope(board);

    VDCPSignalPort out(1, "/dev/video0", true);
    VDCPSignalPort in(0x81, "/dev/video1", true);
    std::string clipPath = clip;
    if (!out.IsPortOpened() || !in.IsPortOpened() || !out.CueMedia(clipPath, 0, 0)) {
        printf("cannot open the ports or cue the clip, see %s/Logs\n", folder.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    out.Play();

    // Playout and loopback alone, for the CPU they take.
    const int baseSeconds = 10;
    double cpu0 = SelfCpu();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(baseSeconds));
    const double baseCpuPerSecond = (SelfCpu() - cpu0) / Seconds(Clock::now() - t0);

    std::string path = folder + "/RECBENCH.mxf";
    std::string id = "RECBENCH";
    const cTime dur = TimecodeRule(25.0, false).Label(seconds * 25);
    if (!in.PrepareToRecord(path, dur) || !in.SetCuedData(id, 0, dur)) {
        printf("Record Init failed, see %s/Logs\n", folder.c_str());
        return 1;
    }
    cpu0 = SelfCpu();
    t0 = Clock::now();
    if (!in.Record()) {
        printf("Record failed, see %s/Logs\n", folder.c_str());
        return 1;
    }
    // The end: the port is idle again once the file is finished.
    PORTSTATUS ps;
    for (;;) {
        ps.Clean();
        in.OverlayPortStatus(&ps);
        if (!(ps.ps1 & ps1_PlayRecord) || Seconds(Clock::now() - t0) > seconds + 60) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double elapsed = Seconds(Clock::now() - t0);
    const double cpu = SelfCpu() - cpu0;
    out.Stop();

    // What the head counted, from its log line.
    std::string log;
    FlushLog();
    for (const auto& e : std::filesystem::directory_iterator(folder + "/Logs")) log += ReadFileText(e.path().string());
    long long written = -1, dropped = -1;
    double encodeSpeed = 0, firstCaptured = 0, firstWritten = 0;
    const std::string finished = "Recording '" + path + "' finished: ";
    const size_t at = log.find(finished);
    if (at != std::string::npos)
        sscanf(log.c_str() + at + finished.size(), "%lld frames written, %lld dropped, encoded at %lfx real time, "
               "first frame captured %lf ms and on disk %lf ms", &written, &dropped, &encodeSpeed, &firstCaptured,
               &firstWritten);
    printf("recording of %d s of 1080i25 loopback (real-time clock), file %s\n", seconds, path.c_str());
    printf("  frames written:        %lld of %d\n", written, seconds * 25);
    printf("  frames dropped:        %lld\n", dropped);
    printf("  encode speed:          %.2fx real time (encoder thread)\n", encodeSpeed);
    printf("  CPU per recorded frame: %.1f ms (%.1f ms with playout and loopback)\n",
           written > 0 ? 1000.0 * (cpu - baseCpuPerSecond * elapsed) / double(written) : 0.0,
           written > 0 ? 1000.0 * cpu / double(written) : 0.0);
    printf("  Record to first captured frame: %.1f ms\n", firstCaptured);
    printf("  Record to first frame on disk:  %.1f ms\n", firstWritten);
    return written > 0 ? 0 : 1;
}
