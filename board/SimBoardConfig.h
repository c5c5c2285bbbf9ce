// SimBoardConfig: what a simulated board looks like (the configuration's
// "board" mapping with type "simulated").
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace YAML {
class Node;
}

struct SimBoardConfig {
    // RealTime: one period every frame period. FreeRunning: a period for
    // every queued buffer, at once (benchmarks). Virtual: time stands still
    // until the application waits on the node (select) with buffers queued
    // and none to dequeue; then the next period runs at once, on-air times
    // being T0 + n * period. An application that is always in time, played
    // for hours of frames in seconds, exactly as paced (tests); no loopback.
    enum class Clock { RealTime, FreeRunning, Virtual };

    int outputs = 2;                 // /dev/video0 .. /dev/video<outputs-1>
    int inputs = 1;                  // the nodes after the outputs
    int width = 1920;
    int height = 1080;
    v4l2_field field = V4L2_FIELD_INTERLACED;
    // time per frame, as VIDIOC_G_PARM reports it (1/25 s by default)
    unsigned frameRateNum = 25;      // frames ...
    unsigned frameRateDen = 1;       // ... per this many seconds
    std::string preview;             // folder for once-a-second PNGs of each output; empty: none
    std::string frameLog;            // folder for the per-output frame logs; empty: none
    // false: the frame log records only each period and its flags (repeat,
    // sound not on air), with no thumbnail and no sound levels, which cost a
    // pass over every picture: for runs that count repeats and nothing else.
    bool frameLogMeasures = true;
    // Frame-log records (all outputs together) that may wait for the disk;
    // past that a record is dropped, counted and logged, never waited for.
    // About ten seconds of two 25 fps outputs.
    size_t outputQueue = 512;
    Clock clock = Clock::RealTime;
    // Input N captures what output N puts on air (pictures and sound), as a
    // cable from each output to the input of the same number would.
    bool loopback = false;

    double FrameRate() const { return double(frameRateNum) / double(frameRateDen); }

    // Lines of a picture in a buffer: the height for the whole-frame field
    // orders (NONE, INTERLACED, SEQ_TB, SEQ_BT), twice the height for the others.
    int PictureLines() const;
    // Bytes of one UYVY picture (2 bytes a pixel).
    size_t PictureBytes() const { return size_t(2) * size_t(width) * size_t(PictureLines()); }
    // CLOCK_MONOTONIC start of frame period n of a clock started at t0: an
    // absolute deadline, so a clock never drifts.
    uint64_t PeriodStartNs(uint64_t t0, uint64_t n) const;
    uint64_t PeriodNs() const { return PeriodStartNs(0, 1); }

    // Reads the "board" mapping. Throws ConfigError (shell/ConfigError.h),
    // naming the line and the key, on a value of the wrong kind or out of
    // range, like every other configuration read. Frame rates lie between 1
    // and 300 frames a second.
    static SimBoardConfig FromYaml(const YAML::Node& board);
    // V4L2 field order by its name ("none", "interlaced", "alternate", ...);
    // returns false for an unknown name.
    static bool FieldFromName(const std::string& name, v4l2_field& field);
};
