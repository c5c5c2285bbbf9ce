// Playhead throughput: one 1080-line 25 fps MXF clip (MPEG-2 4:2:2 long GOP
// at 50 Mb/s, four mono PCM tracks) played through one playhead into an
// output of the simulated board on its free-running clock, as a channel's
// device loop does it (picture, queue, audio, PCM write). Prints frames per
// second, CPU milliseconds per frame and peak memory; then times the ffmpeg
// program doing the same decode and bicubic scale to UYVY on the same file,
// and prints the ratio of the CPU per frame. Last, the cue latency (LoadFile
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
#include "media/PlayHead.h"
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
    bool WaitCue(int n)
    {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, std::chrono::seconds(60), [&] { return cues >= n; });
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

}  // namespace

int main(int argc, char** argv)
{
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
    // ---- playback through the device loop
    int frames = 0;
    double wall = 0, cpu = 0;
    {
        PlayHead head(&dev, 0);
        head.LoadFile(clip, 0, 0);
        if (!dev.WaitCue(1)) {
            printf("the clip did not cue\n");
            return 1;
        }
        rusage r0{}, r1{};
        getrusage(RUSAGE_SELF, &r0);
        auto t0 = Clock::now();
        head.SetToPlay();
        while (!dev.closed) {
            v4l2_buffer buf;
            if (dev.WaitAndDequeue(buf, 2000) <= 0) continue;
            // Free-running output: wait for the next picture instead of repeating one.
            double pts;
            while ((pts = head.GetVideoFrame(picture.data(), int(2 * dev.fWidth))) < 0 && !dev.closed)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (pts >= 0) frames++;
            dev.QueuePicture(buf, buffers, pts >= 0 ? picture.data() : nullptr, pictureBytes);
            if (pts < 0) break;
            head.GetAudioFrame(audio.data(), int(audioBytes));
            dev.WriteAudioFrame(audio.data());
        }
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        getrusage(RUSAGE_SELF, &r1);
        cpu = CpuSeconds(r1) - CpuSeconds(r0);
    }
    dev.CleanDevice(buffers);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);

    printf("\nclip: %s (1920x1080 MPEG-2 4:2:2 50 Mb/s long GOP, 4 mono PCM, %d frames)\n", clip.c_str(), kFrames);
    printf("playhead, free-running simulated output 1920x1080 UYVY, 4 ch S32:\n");
    printf("  frames delivered      %d\n", frames);
    printf("  frames per second     %.1f\n", frames / wall);
    printf("  CPU per frame         %.2f ms (all threads of the process)\n", frames ? cpu * 1000 / frames : 0.0);
    printf("  peak memory           %.1f MiB (ru_maxrss)\n", double(self.ru_maxrss) / 1024);

    // ---- the ffmpeg program on the same decode and scale
    rusage child{};
    auto f0 = Clock::now();
    int rc = Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "auto", "-i", clip, "-an", "-vf",
                  "scale=1920:1080:flags=bicubic", "-pix_fmt", "uyvy422", "-f", "null", "-"},
                 &child);
    double fwall = std::chrono::duration<double>(Clock::now() - f0).count();
    double fcpu = CpuSeconds(child);
    printf("ffmpeg -threads auto, same decode + bicubic scale to UYVY (video only):\n");
    if (rc != 0) {
        printf("  failed (exit %d)\n", rc);
    } else {
        printf("  frames per second     %.1f\n", kFrames / fwall);
        printf("  CPU per frame         %.2f ms\n", fcpu * 1000 / kFrames);
        printf("  peak memory           %.1f MiB\n", double(child.ru_maxrss) / 1024);
        if (frames) printf("ratio playhead / ffmpeg CPU per frame: %.2f\n", (cpu / frames) / (fcpu / kFrames));
    }

    // ---- cue latency
    printf("cue latency (LoadFile to ReportCueDone):\n");
    for (int64_t start : {int64_t(0), int64_t(10000000)}) {
        std::vector<double> ms;
        for (int i = 0; i < 5; i++) {
            PlayHead head(&dev, 1);
            int before;
            {
                std::lock_guard<std::mutex> lk(dev.mx);
                before = dev.cues;
            }
            auto c0 = Clock::now();
            head.LoadFile(clip, start, 0);
            if (!dev.WaitCue(before + 1)) break;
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
        int before;
        {
            std::lock_guard<std::mutex> lk(dev.mx);
            before = dev.cues;
        }
        head.LoadFile(path, 0, 0);
        if (!dev.WaitCue(before + 1)) {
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
            dev.WriteAudioFrame(audio.data());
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
