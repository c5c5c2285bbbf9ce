// framelog: prints a simulated output's frame log ("video<N>.frames", its
// as-run record) one line per frame period, then a summary, so that anyone
// can see from outside the server what went to air, frame by frame.
#include "board/FrameLogReader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

void Usage(FILE* to)
{
    fprintf(to,
            "usage: framelog [-s] FILE\n"
            "\n"
            "Prints a simulated output's frame log (FRAME-LOG-FOLDER/video<N>.frames), one line per\n"
            "frame period it showed, then a summary:\n"
            "  period    frame period since streaming started\n"
            "  time s    on-air time, seconds after the first record\n"
            "  +ms       time since the record before\n"
            "  picture   a fingerprint of the picture's luma grid: the same picture, the same value\n"
            "  Y         mean luma (0..255; 16 is black, 235 white in a legal picture)\n"
            "  audio     RMS of channels 1 to 4 in dBFS (-inf: silence)\n"
            "  notes     repeat (no new picture was queued: the last one was shown again),\n"
            "            audio off (no sound went out), gap (periods missing from the log)\n"
            "A log written without measures (frame-log-measures: false) holds no picture or levels.\n"
            "\n"
            "options:\n"
            "  -s, --summary   print the summary only\n"
            "  -h, --help      this text\n"
            "\n"
            "exit codes: 0 the log was read to its end; 1 it cannot be opened or read; 2 usage error\n");
}

// FNV-1a over the luma grid: equal pictures give equal fingerprints.
uint32_t Fingerprint(const FrameLogRecord& r)
{
    uint32_t h = 2166136261u;
    for (uint8_t b : r.thumb) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

unsigned MeanLuma(const FrameLogRecord& r)
{
    unsigned sum = 0;
    for (uint8_t b : r.thumb) sum += b;
    const unsigned cells = sizeof(r.thumb);
    return (sum + cells / 2) / cells;
}

std::string Level(float rms)
{
    if (!(rms > 0.0f)) return "  -inf";
    char text[16];
    snprintf(text, sizeof(text), "%6.1f", 20.0 * std::log10(double(rms)));
    return text;
}

std::string Periods(uint64_t n) { return std::to_string(n) + (n == 1 ? " period" : " periods"); }

struct Summary {
    uint64_t frames = 0;
    uint64_t repeats = 0;
    uint64_t gaps = 0;
    uint64_t missing = 0;      // periods the gaps leave out
    uint64_t audioOff = 0;
    uint64_t outOfOrder = 0;   // a period not after the one before
    uint64_t damaged = 0;      // reserved field or unknown flags set
    uint64_t firstPeriod = 0;
    uint64_t lastPeriod = 0;
    uint64_t firstTime = 0;
    uint64_t lastTime = 0;
};

void PrintSummary(const Summary& s, size_t trailing)
{
    if (s.frames == 0)
        printf("frames: 0\n");
    else
        printf("frames: %llu (periods %llu to %llu, %.3f s on air)\n", (unsigned long long)s.frames,
               (unsigned long long)s.firstPeriod, (unsigned long long)s.lastPeriod,
               double(s.lastTime - s.firstTime) / 1e9);
    printf("repeats: %llu\n", (unsigned long long)s.repeats);
    printf("gaps: %llu (%s missing)\n", (unsigned long long)s.gaps, Periods(s.missing).c_str());
    printf("audio off: %llu\n", (unsigned long long)s.audioOff);
    if (s.outOfOrder) printf("out of order: %llu\n", (unsigned long long)s.outOfOrder);
    if (s.damaged) printf("damaged: %llu\n", (unsigned long long)s.damaged);
    if (trailing)
        printf("trailing: %zu bytes (part of a record: the log is being written, or was cut)\n", trailing);
}

}  // namespace

int main(int argc, char** argv)
{
    bool summaryOnly = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-s" || a == "--summary") {
            summaryOnly = true;
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            return kExitOk;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "framelog: unknown option '%s'\n", a.c_str());
            Usage(stderr);
            return kExitUsage;
        } else if (path) {
            fprintf(stderr, "framelog: one frame log at a time\n");
            return kExitUsage;
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        Usage(stderr);
        return kExitUsage;
    }

    FrameLogReader reader;
    if (!reader.Open(path)) {
        fprintf(stderr, "framelog: %s\n", reader.Error().c_str());
        return kExitUnreadable;
    }
    if (!summaryOnly) printf("  period      time s       +ms  picture     Y  audio dBFS 1..4             notes\n");

    Summary s;
    FrameLogRecord r;
    while (reader.Next(r)) {
        std::string notes;
        auto note = [&](const std::string& n) { notes += (notes.empty() ? "" : ", ") + n; };
        if (r.Repeat()) {
            ++s.repeats;
            note("repeat");
        }
        if (r.AudioOff()) {
            ++s.audioOff;
            note("audio off");
        }
        if (r.reserved != 0 || (r.flags & ~(FrameLogRecord::kFlagRepeat | FrameLogRecord::kFlagAudioOff))) {
            ++s.damaged;
            note("damaged");
        }
        if (s.frames == 0) {
            s.firstPeriod = r.period;
            s.firstTime = r.time;
        } else if (r.period > s.lastPeriod + 1) {
            ++s.gaps;
            s.missing += r.period - s.lastPeriod - 1;
            note("gap: " + Periods(r.period - s.lastPeriod - 1) + " missing");
        } else if (r.period <= s.lastPeriod) {
            ++s.outOfOrder;
            note("out of order");
        }
        if (!summaryOnly) {
            char delta[16] = "        -";
            if (s.frames > 0)
                snprintf(delta, sizeof(delta), "%9.2f", (double(r.time) - double(s.lastTime)) / 1e6);
            char line[160];
            snprintf(line, sizeof(line), "%8llu %11.6f %s  %08x  %3u %s%s%s%s", (unsigned long long)r.period,
                     (double(r.time) - double(s.firstTime)) / 1e9, delta, Fingerprint(r), MeanLuma(r),
                     Level(r.rms[0]).c_str(), Level(r.rms[1]).c_str(), Level(r.rms[2]).c_str(),
                     Level(r.rms[3]).c_str());
            printf("%s%s%s\n", line, notes.empty() ? "" : "  ", notes.c_str());
        }
        ++s.frames;
        s.lastPeriod = r.period;
        s.lastTime = r.time;
    }
    if (!reader.Error().empty()) {
        fprintf(stderr, "framelog: %s\n", reader.Error().c_str());
        PrintSummary(s, 0);
        return kExitUnreadable;
    }
    PrintSummary(s, reader.TrailingBytes());
    return kExitOk;
}
