// Record preparation benchmark: how long Record Init keeps the command
// port's connection thread busy, and what a prepared record head holds.
//
// On a simulated board input of each format, prepares a new clip file with a
// record head (RecordFile: contexts, encoders, converters, header and
// lead-in on disk) and releases it again (trailer, close, free), many times.
// Prints per format the median and the worst RecordFile and ReleaseFile
// times, the size of a prepared file, and the heap one prepared head holds.
//
// Usage: record_prepare_bench [rounds per format, default 50] [folder, default a new one under /tmp]
// The log goes to <folder>/Logs; its echo on standard error and FFmpeg's own
// messages are discarded so that the figures stay readable.
#include "board/SimBoard.h"
#include "media/RecordHead.h"
#include "channels/SelvoDev.h"
#include "shell/Log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class BenchDevice : public SelvoDev {
public:
    void ReportCueDone(int) override {}
    void ReportStreamClosed(int) override {}
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Heap bytes in use (allocator arenas and mmapped blocks).
long HeapInUseKb()
{
    struct mallinfo2 mi = mallinfo2();
    return long((mi.uordblks + mi.hblkhd) / 1024);
}

struct Format {
    const char* name;
    int width, height;
    v4l2_field field;
    unsigned rateNum, rateDen;
};

void Report(const char* what, std::vector<double>& ms)
{
    std::sort(ms.begin(), ms.end());
    printf("  %-12s median %7.2f ms   worst %7.2f ms\n", what, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    std::string folder = argc > 2 ? argv[2] : std::string();
    if (folder.empty()) {
        char tmpl[] = "/tmp/record_prepare_bench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 1;
        }
        folder = tmpl;
    }
    logDirectory = folder;
    av_log_set_level(AV_LOG_QUIET);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDERR_FILENO);

    const Format formats[] = {
        {"1080i25", 1920, 1080, V4L2_FIELD_INTERLACED, 25, 1},
        {"1080i29.97", 1920, 1080, V4L2_FIELD_INTERLACED, 30000, 1001},
        {"720p50", 1280, 720, V4L2_FIELD_NONE, 50, 1},
    };
    printf("record preparation, %d rounds per format, files in %s\n", rounds, folder.c_str());
    for (const Format& f : formats) {
        SimBoardConfig c;
        c.outputs = 1;
        c.inputs = 1;
        c.width = f.width;
        c.height = f.height;
        c.field = f.field;
        c.frameRateNum = f.rateNum;
        c.frameRateDen = f.rateDen;
        ScopedBoard scope(std::make_shared<SimBoard>(c));
        BenchDevice dev;
        if (!dev.OpenDevice("/dev/video1", true)) {
            printf("%s: cannot open the input\n", f.name);
            return 1;
        }
        RecordHead head(&dev, 0);
        std::vector<double> prepare, release;
        long fileBytes = 0, heldKb = 0;
        for (int i = 0; i < rounds; ++i) {
            std::string path = folder + "/" + f.name + "-" + std::to_string(i) + ".mxf";
            long before = HeapInUseKb();
            auto t0 = Clock::now();
            if (!head.RecordFile(path, 250)) {
                printf("%s: RecordFile failed, see %s/Logs\n", f.name, folder.c_str());
                return 1;
            }
            auto t1 = Clock::now();
            if (i == rounds - 1) {
                heldKb = HeapInUseKb() - before;
                struct stat st;
                if (stat(path.c_str(), &st) == 0) fileBytes = long(st.st_size);
            }
            head.ReleaseFile();
            auto t2 = Clock::now();
            prepare.push_back(Ms(t1 - t0));
            release.push_back(Ms(t2 - t1));
            unlink(path.c_str());
        }
        printf("%s (%dx%d):\n", f.name, f.width, f.height);
        Report("RecordFile", prepare);
        Report("ReleaseFile", release);
        printf("  prepared file %ld bytes; one prepared head holds %ld KiB of heap\n", fileBytes, heldKb);
    }
    return 0;
}
