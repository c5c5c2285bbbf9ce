// Playhead efficiency: one 1080-line 25 fps MXF clip (MPEG-2 4:2:2 long GOP
// at 50 Mb/s, four mono PCM tracks) played through one playhead into an
// output of the simulated board on its free-running clock, as a channel's
// device loop does it (a free buffer, the picture queued by reference for
// the board to read in place, audio, PCM write). For FFmpeg's automatic
// decoder thread count and for one thread: CPU milliseconds per frame per
// thread (read from /proc by thread name), the simulated board's own thread
// apart, the memory and page faults
// of a playing clip; then the ffmpeg program doing the same work (same
// decoder threads, bicubic to UYVY, the four tracks converted to 4-channel
// S32, its start-up taken off) and the ratio. Then the cue latency (LoadFile
// to ReportCueDone) at the first frame and 10 seconds in. Then, per clip
// size (SD 4:3 interlaced, HD, UHD) on the same 1080i output: the mean and
// worst time of a GetVideoFrame that delivers a picture (the conversion to
// the device's layout happens on the decode thread, so this is a copy), and
// the CPU per frame of the SD clip's up-conversion.
//
// Usage: playhead_bench [clip.mxf | --sizes]   (default: made once with the
// ffmpeg program into bench-cache/ under the working directory; --sizes runs
// the per-size part only)

#include "BenchKit.h"
#include "board/SimBoard.h"
#include "channels/SelvoDev.h"
#include "media/DecoderThreads.h"
#include "media/PlayHead.h"
#include "shell/Utility.h"
#include "shell/Log.h"

#include <linux/videodev2.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using benchkit::CpuSeconds;
using benchkit::Run;
constexpr int kClipSeconds = 20;
constexpr int kFrames = kClipSeconds * 25;
// Length of the clips of each size.
constexpr int kSizeSeconds = 8;

class BenchDevice : public SelvoDev {
public:
    void ReportCueDone(int) override
    {
        std::lock_guard<std::mutex> lk(mx);
        cues++;
        cv.notify_all();
    }
    void ReportStreamClosed(int) override { closed = true; }
    // Cues `clip` on `head` from `start` (microseconds); true once the cue is done.
    bool CueAndWait(PlayHead& head, const std::string& clip, int64_t start = 0)
    {
        int before;
        {
            std::lock_guard<std::mutex> lk(mx);
            before = cues;
        }
        head.LoadFile(clip, start, 0);
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, std::chrono::seconds(60), [&] { return cues >= before + 1; });
    }
    std::mutex mx;   // guards cues
    std::condition_variable cv;
    int cues = 0;
    std::atomic<bool> closed{false};
};

// CPU time of the calling thread, in milliseconds.
double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}


constexpr int kRuns = 3;
constexpr int kWindowFrom = 25;
constexpr int kWindowTo = kFrames - 25;

struct PlayResult {
    int frames = 0;                              // in the window
    std::map<std::string, benchkit::ThreadCpu> threads;   // by thread name, the device thread's work included
    double playheadMs = 0;                       // every thread but the board's, the device's polling excluded
    double boardMs = 0;
    double processMs = 0;                        // getrusage: every thread, polling included
    double rssMiB = 0;
    long minorFaults = 0;
};

// Plays the clip as a channel's device loop does: a free buffer, the
// picture queued into it by reference, then the sound. The output
// is free-running, so the loop waits for each picture instead of repeating
// one; that polling is left out of the device thread's figure, which counts
// only the work of frames that were delivered.
PlayResult PlayThrough(BenchDevice& dev, std::vector<SvBuffer>& buffers, const std::string& clip)
{
    PlayResult out;
    const size_t pictureBytes = dev.PictureBytes();
    const size_t audioBytes = dev.AudioBytesPerFrame();
    std::vector<uint8_t> audio(audioBytes);
    if (!dev.PrepareDevice(buffers, unsigned(pictureBytes), true)) return out;
    dev.closed = false;
    const double rss0 = benchkit::ResidentMiB();
    {
        PlayHead head(&dev, 0);
        if (!dev.CueAndWait(head, clip)) {
            dev.CleanDevice(buffers);
            return out;
        }
        head.SetToPlay();
        int frames = 0;
        double deviceMs = 0;
        benchkit::ThreadTimes t0, t1;
        rusage r0{}, r1{};
        while (!dev.closed) {
            v4l2_buffer buf;
            if (dev.WaitAndDequeue(buf, 2000) <= 0) continue;
            SharedPicture picture;
            double pts;
            double c0 = ThreadCpuMs();
            while ((pts = head.GetVideoPicture(picture)) < 0 && !dev.closed) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                c0 = ThreadCpuMs();
            }
            if (pts < 0) break;
            dev.QueuePicture(buf, buffers, picture, pictureBytes);
            head.GetAudioFrame(audio.data(), int(audioBytes));
            dev.WriteAudioFrame(audio.data(), dev.samplesPerFrame);
            frames++;
            if (frames > kWindowFrom && frames <= kWindowTo) deviceMs += ThreadCpuMs() - c0;
            if (frames == kWindowFrom) {
                t0 = benchkit::ReadThreadTimes();
                getrusage(RUSAGE_SELF, &r0);
            } else if (frames == kWindowTo) {
                t1 = benchkit::ReadThreadTimes();
                getrusage(RUSAGE_SELF, &r1);
                out.rssMiB = benchkit::ResidentMiB() - rss0;
            }
        }
        if (frames < kWindowTo) {
            dev.CleanDevice(buffers);
            return out;
        }
        out.frames = kWindowTo - kWindowFrom;
        out.threads = benchkit::ThreadCpuBetween(t0, t1);
        out.threads.erase("device");
        out.threads["device"] = benchkit::ThreadCpu{deviceMs, 1};
        out.minorFaults = r1.ru_minflt - r0.ru_minflt;
        out.processMs = (CpuSeconds(r1) - CpuSeconds(r0)) * 1000;
        for (const auto& [name, t] : out.threads) {
            if (name == "sim-clock")
                out.boardMs += t.ms;
            else
                out.playheadMs += t.ms;
        }
    }
    dev.CleanDevice(buffers);
    return out;
}

struct FfmpegResult {
    bool ok = false;
    double msPerFrame = 0;
    double faultsPerFrame = 0;
};

// The ffmpeg program doing the channel's work on the clip: decode with the
// same thread count, the picture converted bicubic to UYVY at the channel's
// size, the four mono tracks made one 4-channel S32 stream, nothing written.
// Its start-up (probe, codec open) is the run of its first 0.2 s, taken off.
FfmpegResult FfmpegSameWork(const std::string& clip, const std::string& threads)
{
    auto run = [&](bool startOnly, rusage& ru) {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", threads};
        if (startOnly) args.insert(args.end(), {"-t", "0.2"});
        args.insert(args.end(),
                    {"-i", clip, "-filter_threads", "1", "-filter_complex_threads", "1", "-filter_complex",
                     "[0:v]scale=1920:1080:flags=bicubic,format=uyvy422[v];"
                     "[0:a:0][0:a:1][0:a:2][0:a:3]amerge=inputs=4,aformat=sample_fmts=s32:sample_rates=48000[a]",
                     "-map", "[v]", "-map", "[a]", "-c:v", "rawvideo", "-c:a", "pcm_s32le", "-f", "null", "-"});
        return Run(args, &ru) == 0;
    };
    FfmpegResult out;
    std::vector<double> ms, faults;
    for (int i = 0; i < kRuns; i++) {
        rusage full{}, start{};
        if (!run(false, full) || !run(true, start)) return out;
        const int frames = kFrames - 5;
        ms.push_back((CpuSeconds(full) - CpuSeconds(start)) * 1000 / frames);
        faults.push_back(double(full.ru_minflt - start.ru_minflt) / frames);
    }
    out.ok = true;
    out.msPerFrame = benchkit::Percentile(ms, 50);
    out.faultsPerFrame = benchkit::Percentile(faults, 50);
    return out;
}
}  // namespace

int main(int argc, char** argv)
{
    KeepFreedMemory();   // as the server does
    NameThisThread("device");
    const bool sizesOnly = argc > 1 && std::string(argv[1]) == "--sizes";
    std::string clip = argc > 1 && !sizesOnly ? argv[1] : benchkit::MakeHdClip(kClipSeconds);
    if (clip.empty()) {
        fprintf(stderr, "cannot make the clip\n");
        return 1;
    }
    // Only the figures go to the terminal: the log goes to a folder of its own.
    std::filesystem::create_directories("bench-log");
    logDirectory = std::filesystem::absolute("bench-log").string();
    if (!freopen("/dev/null", "w", stderr)) return 1;

    SimBoardConfig cfg;
    cfg.outputs = 1;
    cfg.inputs = 0;
    cfg.width = 1920;
    cfg.height = 1080;
    cfg.field = V4L2_FIELD_INTERLACED;
    cfg.clock = SimBoardConfig::Clock::FreeRunning;
    auto board = std::make_shared<SimBoard>(cfg);
    ScopedBoard scope(board);

    BenchDevice dev;
    if (!dev.OpenDevice("/dev/video0", false)) {
        printf("cannot open the simulated output\n");
        return 1;
    }
    const size_t pictureBytes = dev.PictureBytes();
    const size_t audioBytes = dev.AudioBytesPerFrame();
    std::vector<uint8_t> picture(pictureBytes), audio(audioBytes);
    std::vector<SvBuffer> buffers;
    if (!dev.PrepareDevice(buffers, unsigned(pictureBytes))) {
        printf("cannot prepare the simulated output\n");
        return 1;
    }

    if (!sizesOnly) {
    dev.CleanDevice(buffers);   // each run prepares the output afresh
    printf("\nclip: %s (1920x1080i MPEG-2 4:2:2 50 Mb/s long GOP, 4 mono PCM, %d frames)\n", clip.c_str(), kFrames);
    printf("CPU per frame, ms, over frames %d..%d (start-up and the end excluded), median of %d runs;\n"
           "output 1920x1080 UYVY + 4 ch S32 on the free-running simulated board.\n",
           kWindowFrom, kWindowTo, kRuns);
    for (int threads : {DecoderThreads::kAutomatic, 1}) {
        const std::string label = threads == DecoderThreads::kAutomatic ? "auto" : std::to_string(threads);
        DecoderThreads::Set(threads);
        std::vector<PlayResult> runs;
        for (int i = 0; i < kRuns; i++) runs.push_back(PlayThrough(dev, buffers, clip));
        std::map<std::string, std::vector<double>> perName;
        std::vector<double> total, board, process, rss, faults;
        for (const PlayResult& r : runs) {
            for (const auto& [name, t] : r.threads) perName[name].push_back(t.ms / r.frames);
            total.push_back(r.playheadMs / r.frames);
            board.push_back(r.boardMs / r.frames);
            process.push_back(r.processMs / r.frames);
            rss.push_back(r.rssMiB);
            faults.push_back(double(r.minorFaults) / r.frames);
        }
        printf("decoder threads %s:\n", label.c_str());
        for (auto& [name, v] : perName) printf("  %-22s %6.3f\n", name.c_str(), benchkit::Percentile(v, 50));
        const double ph = benchkit::Percentile(total, 50);
        printf("  playhead + device      %6.3f  (board excluded)\n", ph);
        printf("  simulated board        %6.3f  (its clock thread; a real board does this in hardware)\n",
               benchkit::Percentile(board, 50));
        printf("  whole process          %6.3f  (getrusage, the device's polling included)\n",
               benchkit::Percentile(process, 50));
        printf("  memory while playing   %.1f MiB more than before the cue; %.1f page faults a frame\n",
               benchkit::Percentile(rss, 50), benchkit::Percentile(faults, 50));
        const FfmpegResult f = FfmpegSameWork(clip, label);
        if (f.ok) {
            printf("  ffmpeg -threads %-5s  %6.3f  (decode, bicubic to UYVY, 4 tracks to 4 ch S32; start-up "
                   "excluded); %.1f page faults a frame\n",
                   label.c_str(), f.msPerFrame, f.faultsPerFrame);
            printf("  ratio                  %6.2f\n", ph / f.msPerFrame);
        } else {
            printf("  ffmpeg -threads %s: failed\n", label.c_str());
        }
    }
    DecoderThreads::Set(DecoderThreads::kMeasured);

    // ---- cue latency
    printf("cue latency (LoadFile to ReportCueDone):\n");
    for (int64_t start : {int64_t(0), int64_t(10000000)}) {
        std::vector<double> ms;
        for (int i = 0; i < 5; i++) {
            PlayHead head(&dev, 1);
            auto c0 = Clock::now();
            if (!dev.CueAndWait(head, clip, start)) break;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
        }
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) {
            printf("  start %2lld s: no cue\n", (long long)(start / 1000000));
            continue;
        }
        printf("  start %2lld s: median %.1f ms (min %.1f, max %.1f, %zu runs)\n", (long long)(start / 1000000),
               ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
    }

    } else {
        dev.CleanDevice(buffers);
    }

    // ---- GetVideoFrame per clip size
    printf("GetVideoFrame on the 1080i output, per clip size (%d s clips, video only):\n", kSizeSeconds);
    struct SizeCase {
        const char* name;
        int width, height;
        const char* aspect;
        const char* codec;
        bool interlaced;
    };
    for (const SizeCase& c : {SizeCase{"SD 720x576i 4:3 MPEG-2", 720, 576, "4:3", "mpeg2video", true},
                              SizeCase{"HD 1920x1080i MPEG-2", 1920, 1080, "16:9", "mpeg2video", true},
                              SizeCase{"UHD 3840x2160p DNxHR LB", 3840, 2160, "16:9", "dnxhd", false}}) {
        std::string path = benchkit::MakeSizedClip(c.width, c.height, kSizeSeconds, c.aspect, c.codec, c.interlaced);
        if (path.empty()) {
            printf("  %-26s cannot be made\n", c.name);
            continue;
        }
        if (!dev.PrepareDevice(buffers, unsigned(pictureBytes))) break;
        dev.closed = false;
        PlayHead head(&dev, 0);
        if (!dev.CueAndWait(head, path)) {
            printf("  %-26s did not cue\n", c.name);
            dev.CleanDevice(buffers);
            continue;
        }
        std::vector<double> pullMs, pullCpuMs;   // wall time and the calling thread's CPU time
        rusage r0{}, r1{};
        getrusage(RUSAGE_SELF, &r0);
        head.SetToPlay();
        while (!dev.closed) {
            v4l2_buffer buf;
            if (dev.WaitAndDequeue(buf, 2000) <= 0) continue;
            double pts;
            for (;;) {
                auto p0 = Clock::now();
                const double c0 = ThreadCpuMs();
                pts = head.GetVideoFrame(picture.data(), int(2 * dev.fWidth));
                if (pts >= 0) {
                    pullMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
                    pullCpuMs.push_back(ThreadCpuMs() - c0);
                }
                if (pts >= 0 || dev.closed) break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            dev.QueuePicture(buf, buffers, pts >= 0 ? picture.data() : nullptr, pictureBytes);
            if (pts < 0) break;
            head.GetAudioFrame(audio.data(), int(audioBytes));
            dev.WriteAudioFrame(audio.data(), dev.samplesPerFrame);
        }
        getrusage(RUSAGE_SELF, &r1);
        dev.CleanDevice(buffers);
        double sum = 0;
        for (double v : pullMs) sum += v;
        printf("  %-26s %4zu frames: GetVideoFrame mean %.3f ms, p99 %.3f ms, worst %.3f ms (worst on-CPU %.3f ms); "
               "process CPU per frame %.2f ms\n",
               c.name, pullMs.size(), pullMs.empty() ? 0.0 : sum / double(pullMs.size()),
               benchkit::Percentile(pullMs, 99), benchkit::Percentile(pullMs, 100),
               benchkit::Percentile(pullCpuMs, 100),
               pullMs.empty() ? 0.0 : (CpuSeconds(r1) - CpuSeconds(r0)) * 1000 / double(pullMs.size()));
    }
    return 0;
}
