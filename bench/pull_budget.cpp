// The device thread's cost per frame: GetVideoFrame and GetAudioFrame timed
// call by call, paced at 25 fps as a channel's device loop is, for a clean
// clip and for one whose sound ends five seconds before its pictures (IMX at
// 50 Mb/s in Matroska, so the silent stretch outgrows the read-ahead). Prints
// the mean, 99th percentile and largest time of each call, in milliseconds.
//
// Usage: pull_budget

#include "channels/SelvoDev.h"
#include "fixtures/ClipMaker.h"
#include "media/PlayHead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class BenchDevice : public SelvoDev {
public:
    BenchDevice()
    {
        fWidth = 720;
        fHeight = 608;
        isProgressive = true;
        frameRate = 25.0;
        samplesPerFrame = 1920;
        audioFormat = AV_SAMPLE_FMT_S32;
        sChannels = 4;
        sampleSize = 32;
        portNum = 1;
    }
    void ReportCueDone(int) override { cued = true; }
    void ReportStreamClosed(int) override { closed = true; }
    void ReportCueFailed(int, const std::string&) override { failed = true; }
    std::atomic<bool> cued{false}, closed{false}, failed{false};
};

struct Stats {
    std::vector<double> ms;
    void Print(const char* what) const
    {
        if (ms.empty()) return;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        std::printf("  %-14s calls %5zu  mean %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what, v.size(),
                    sum / double(v.size()), v[v.size() * 99 / 100], v.back());
    }
};

void Run(const char* name, const ClipSpec& spec)
{
    std::string err;
    std::string path = ClipMaker::Get(spec, &err);
    if (path.empty()) {
        std::printf("%s: cannot make the clip: %s\n", name, err.c_str());
        return;
    }
    BenchDevice dev;
    PlayHead head(&dev, 0);
    if (!head.LoadFile(path, 0, 0)) return;
    for (auto deadline = Clock::now() + std::chrono::seconds(60); !dev.cued && !dev.failed && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!dev.cued) {
        std::printf("%s: no cue\n", name);
        return;
    }
    head.SetToPlay();
    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<uint8_t> aud(dev.AudioBytesPerFrame());
    Stats video, audio;
    const auto period = std::chrono::milliseconds(40);
    auto next = Clock::now();
    while (!dev.closed) {
        auto t0 = Clock::now();
        head.GetVideoFrame(pic.data(), int(2 * dev.fWidth));
        auto t1 = Clock::now();
        if (dev.closed) break;
        head.GetAudioFrame(aud.data(), int(aud.size()));
        auto t2 = Clock::now();
        video.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        audio.ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        next += period;
        std::this_thread::sleep_until(next);
    }
    std::printf("%s\n", name);
    video.Print("GetVideoFrame");
    audio.Print("GetAudioFrame");
}

}  // namespace

int main()
{
    ClipSpec clean;
    clean.imx = true;
    clean.height = 576;
    clean.frames = 200;
    clean.audioTracks = {2};
    clean.matroska = true;
    Run("IMX 8 s, sound throughout", clean);

    ClipSpec early = clean;
    early.audioFrames = 75;
    Run("IMX 8 s, sound ends 5 s early", early);
    return 0;
}
