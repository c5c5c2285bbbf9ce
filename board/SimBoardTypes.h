// What tests and tools see of the simulated board besides the Board calls:
// the records its observation hooks hand out and the names of the calls its
// fault hooks break. SimBoard offers them under its own name
// (SimBoard::ShownFrame, SimBoard::VideoOp, ...).
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// One frame period of an output as it went on air. The pointers are valid
// only during the tap call.
struct SimShownFrame {
    int node = -1;
    uint64_t period = 0;          // since STREAMON: 0, 1, 2, ...
    uint64_t timeNs = 0;          // CLOCK_MONOTONIC on-air time of the period
    bool repeat = false;          // no newly queued buffer: the last picture again
    bool audioOff = false;        // PCM not running or underrun in this period
    const uint8_t* picture = nullptr;   // UYVY, 2 * width bytes a line; null before any picture
    size_t pictureBytes = 0;
    int width = 0;
    int lines = 0;
    const int32_t* audio = nullptr;     // interleaved S32, `channels` per sample frame
    size_t audioFrames = 0;             // the period's count of the sound cadence
    unsigned channels = 0;
    float rms[4] = {0, 0, 0, 0};        // 0.0 .. 1.0 of full scale
    uint8_t thumb[576] = {};            // mean luma of a 32 x 18 grid, row by row
};

// Called on the node's clock thread for every frame period; keep it short
// and do not call the board from it.
using SimTap = std::function<void(const SimShownFrame&)>;

// Counters of a node's current (or last) streaming session, reset at STREAMON.
struct SimNodeStats {
    bool streaming = false;
    uint64_t periods = 0;         // frame periods run
    uint64_t repeats = 0;         // output: periods with no newly queued buffer
    uint64_t audioUnderruns = 0;  // output: playback underruns
    uint64_t audioSamplesWritten = 0;   // output: sample frames the application's writei handed the PCM
    uint64_t audioSamplesPlayed = 0;    // output: sample frames of the application's that went on air
    uint64_t filled = 0;          // capture: buffers filled and given back
    uint64_t dropped = 0;         // capture: periods with no queued buffer
    unsigned buffers = 0;         // buffers granted at the last REQBUFS
    uint64_t frameLogDropped = 0; // output: frame-log records lost to a writer that fell behind
    uint64_t previewsDropped = 0; // output: previews skipped for the same reason
};

// The PCM bound to a video node.
struct SimPcmInfo {
    bool open = false;
    int device = -1;                             // N of hw:1,N
    snd_pcm_uframes_t requestedPeriodSize = 0;   // last value asked of SetPeriodSizeNear
    snd_pcm_uframes_t periodSize = 0;            // installed
    unsigned periods = 0;
    unsigned channels = 0;
    snd_pcm_state_t state = SND_PCM_STATE_OPEN;
};

// The video calls a fault can be injected into.
enum class SimVideoOp { GFmt, GParm, ReqBufs, QueryBuf, QBuf, DQBuf, StreamOn, StreamOff, Mmap, Select };
// The PCM calls a fault can be injected into.
enum class SimPcmOp { Open, HwParams, Prepare };
